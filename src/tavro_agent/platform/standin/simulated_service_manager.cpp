/*
 * Simulates the service control manager with one mutex and one condition variable shared by test,
 * process and dispatcher threads. start runs the scripted process on a new thread tagged with
 * thread-local markers, then waits until that thread connects through run_dispatcher or ends.
 * run_dispatcher runs the service main on a further thread and answers the stop requests that
 * send_stop posts. Status reports pass through apply, which records them all but changes only the
 * current run's state. Refusals throw ServiceControlError with a code and its text.
 */
#include "tavro_agent/platform/standin/simulated_service_manager.h"

namespace tavro_agent::platform {

namespace {
// Which start, of which manager, the running thread is the process of.
thread_local const SimulatedServiceManager* t_manager = nullptr;
// These are set only on a thread start created, so run_dispatcher on any other thread finds them
// null or empty and is refused.
thread_local std::string t_service;
thread_local unsigned t_run = 0;

// How long start waits for the process to connect its dispatcher before reporting a timeout.
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kControlWait = std::chrono::seconds(30);  // the real manager's limit
}  // namespace

// Codes without a text give "Error N.", for example 1234 gives "Error 1234.".
std::string simulated_service_error_text(unsigned long code) {
  namespace e = service_errors;
  switch (code) {
    case e::kAccessDenied:
      return "Access is denied.";
    case e::kRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case e::kAlreadyRunning:
      return "An instance of the service is already running.";
    case e::kDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case e::kCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case e::kNotActive:
      return "The service has not been started.";
    case e::kNotStartedByManager:
      return "The service process could not connect to the service controller.";
    case e::kMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case e::kExists:
      return "The specified service already exists.";
  }
  return "Error " + std::to_string(code) + ".";
}

// Bound to one name and run number: after a restart, reports from an older reporter are still
// recorded but leave the state alone.
class SimulatedServiceManager::Reporter : public ServiceStatusReporter {
 public:
  Reporter(SimulatedServiceManager& m, std::string name, unsigned run)
      : m_(m), name_(std::move(name)), run_(run) {}
  void report(ServiceState state, std::chrono::milliseconds wait_hint) override {
    std::lock_guard<std::mutex> lock(m_.mu_);
    m_.apply(name_, run_, state, wait_hint);
  }

 private:
  SimulatedServiceManager& m_;
  std::string name_;
  unsigned run_;
};

// Swaps the threads out under the lock and joins them without it, since each process thread takes
// mu_ as it ends. A joined thread still inside a service blocks here until it returns.
SimulatedServiceManager::~SimulatedServiceManager() {
  std::vector<std::thread> processes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    processes.swap(processes_);
  }
  for (auto& t : processes) t.join();
}

void SimulatedServiceManager::fail(unsigned long code) {
  throw ServiceControlError(code, simulated_service_error_text(code));
}

void SimulatedServiceManager::require_admin() const {
  if (!admin_) fail(service_errors::kAccessDenied);
}

// Throws kDoesNotExist instead of returning when the name is unknown.
SimulatedServiceManager::Service& SimulatedServiceManager::find(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) fail(service_errors::kDoesNotExist);
  return it->second;
}

// The report enters history_ even for an old run or a deleted service. Erasing a stopped service
// marked for deletion makes earlier references to it dangle.
void SimulatedServiceManager::apply(const std::string& name, unsigned run, ServiceState state,
                                    std::chrono::milliseconds hint) {
  history_[name].push_back({state, hint});
  auto it = services_.find(name);
  if (it != services_.end() && it->second.run == run) {
    it->second.state = state;
    if (state == ServiceState::Stopped && it->second.marked) services_.erase(it);
  }
  cv_.notify_all();
}

void SimulatedServiceManager::set_administrator(bool admin) {
  std::lock_guard<std::mutex> lock(mu_);
  admin_ = admin;
}

void SimulatedServiceManager::set_process(Process process) {
  std::lock_guard<std::mutex> lock(mu_);
  process_ = std::move(process);
}

std::optional<ServiceConfig> SimulatedServiceManager::config(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second.config;
}

bool SimulatedServiceManager::marked_for_deletion(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = services_.find(name);
  return it != services_.end() && it->second.marked;
}

std::vector<SimulatedServiceManager::Report> SimulatedServiceManager::reports(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = history_.find(name);
  return it == history_.end() ? std::vector<Report>{} : it->second;
}

std::vector<SimulatedServiceManager::Event> SimulatedServiceManager::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::set<std::string> SimulatedServiceManager::event_sources() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sources_;
}

// A service no longer in the map satisfies only a wait for Stopped.
bool SimulatedServiceManager::wait_for_state(const std::string& name, ServiceState state,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    auto it = services_.find(name);
    return it == services_.end() ? state == ServiceState::Stopped : it->second.state == state;
  });
}

// A name still present but marked for deletion is refused as marked, not as existing.
void SimulatedServiceManager::create(const ServiceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  require_admin();
  auto it = services_.find(config.name);
  if (it != services_.end())
    fail(it->second.marked ? service_errors::kMarkedForDelete : service_errors::kExists);
  services_[config.name].config = config;
}

void SimulatedServiceManager::start(const std::string& name) {
  std::unique_lock<std::mutex> lock(mu_);
  require_admin();
  Service& s = find(name);
  if (s.marked) fail(service_errors::kMarkedForDelete);
  if (s.state != ServiceState::Stopped) fail(service_errors::kAlreadyRunning);
  // With no process set, the start fails at once with a timeout and no thread is created.
  if (!process_) fail(service_errors::kRequestTimeout);  // no program answers
  // Run numbers start at 1 and grow with each start, so threads of an earlier start see a mismatch
  // and change nothing.
  const unsigned run = next_run_++;
  s.run = run;
  s.state = ServiceState::StartPending;
  s.connected = false;
  s.stop_requested = false;
  // Shared with the thread and kept alive by it, since start may return or throw while the thread
  // still runs.
  auto ended = std::make_shared<bool>(false);
  processes_.emplace_back(
      [this, process = process_, cmd = s.config.command_line, name, run, ended] {
        t_manager = this;
        t_service = name;
        t_run = run;
        try {
          process(cmd);
        } catch (...) {
          // A process that dies is seen as a stopped service, below.
        }
        // After the process returns or throws, the service is marked stopped only if this run is
        // still current, and a marked service then goes.
        std::lock_guard<std::mutex> lock(mu_);
        *ended = true;
        auto it = services_.find(name);
        if (it != services_.end() && it->second.run == run) {
          it->second.connected = false;
          if (it->second.state != ServiceState::Stopped) {
            it->second.state = ServiceState::Stopped;
            if (it->second.marked) services_.erase(it);
          }
        }
        cv_.notify_all();
      });
  // The wait ends on connection or on the process ending. Ending without connecting, or no
  // connection within kStartWait, gives a timeout, while the thread stays in processes_ for the
  // destructor.
  cv_.wait_for(lock, kStartWait, [&] { return connected_runs_.count(run) || *ended; });
  if (!connected_runs_.count(run)) fail(service_errors::kRequestTimeout);
}

void SimulatedServiceManager::send_stop(const std::string& name) {
  std::unique_lock<std::mutex> lock(mu_);
  require_admin();
  Service& s = find(name);
  // A start-pending service, or one whose dispatcher is gone, cannot take the stop, so the service
  // main must report Running first.
  if (s.state == ServiceState::Stopped) fail(service_errors::kNotActive);
  if (s.state != ServiceState::Running || !s.connected) fail(service_errors::kCannotAcceptControl);
  s.stop_requested = true;
  // The run and answer count are captured so the wait ends once the handler has returned, or the
  // service is gone, restarted or disconnected.
  const unsigned run = s.run, answered = s.stops_answered;
  cv_.notify_all();
  bool done = cv_.wait_for(lock, kControlWait, [&] {
    auto it = services_.find(name);
    return it == services_.end() || it->second.run != run || !it->second.connected ||
           it->second.stops_answered != answered;
  });
  if (!done) fail(service_errors::kRequestTimeout);
}

ServiceState SimulatedServiceManager::query(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return find(name).state;
}

void SimulatedServiceManager::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  require_admin();
  Service& s = find(name);
  if (s.marked) fail(service_errors::kMarkedForDelete);
  // A stopped service goes now; a running one is only marked and is erased when it reports Stopped
  // or its process ends.
  if (s.state == ServiceState::Stopped)
    services_.erase(name);
  else
    s.marked = true;
}

void SimulatedServiceManager::run_dispatcher(const std::string& name, ServiceHandlers handlers) {
  unsigned run = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Refuses a caller that is not a thread start created for this name, and one whose run is no
    // longer current.
    if (t_manager != this || t_service != name) fail(service_errors::kNotStartedByManager);
    run = t_run;
    auto it = services_.find(name);
    if (it == services_.end() || it->second.run != run) fail(service_errors::kNotStartedByManager);
    it->second.connected = true;
    // Never erased, so start's wait sees the connection even if the dispatcher has already
    // returned.
    connected_runs_.insert(run);
    cv_.notify_all();
  }
  Reporter reporter(*this, name, run);
  bool main_done = false;
  // main_done lives on this stack; it is read and written under mu_ and outlives the thread, which
  // is joined below.
  std::thread main_thread([&] {
    try {
      handlers.main(reporter);
    } catch (...) {
      // The manager sees the end of the service main either way.
    }
    std::lock_guard<std::mutex> lock(mu_);
    main_done = true;
    cv_.notify_all();
  });
  // This thread is the control dispatcher, as StartServiceCtrlDispatcher's caller is.
  std::unique_lock<std::mutex> lock(mu_);
  auto pending_stop = [&]() -> Service* {
    auto it = services_.find(name);
    return it != services_.end() && it->second.run == run && it->second.stop_requested ? &it->second
                                                                                       : nullptr;
  };
  for (;;) {
    cv_.wait(lock, [&] { return main_done || pending_stop(); });
    // The flag is cleared before unlocking so one request is handled once, and the unlock lets the
    // handler's reports take mu_.
    if (Service* s = pending_stop()) {
      s->stop_requested = false;
      lock.unlock();
      if (handlers.stop) handlers.stop(reporter);
      lock.lock();
      auto it = services_.find(name);
      // Changing the count is what ends send_stop's wait.
      if (it != services_.end() && it->second.run == run) ++it->second.stops_answered;
      cv_.notify_all();
      continue;
    }
    // A pending stop is checked first, so a stop posted before the main ended is still answered
    // before leaving.
    break;
  }
  // Unlocked because the main thread takes mu_ to set main_done.
  lock.unlock();
  main_thread.join();
  lock.lock();
  auto it = services_.find(name);
  // Clearing connected releases a waiting send_stop and makes new stops fail as not accepted.
  if (it != services_.end() && it->second.run == run) it->second.connected = false;
  cv_.notify_all();
}

void SimulatedServiceManager::register_event_source(const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  require_admin();
  sources_.insert(source);
}

void SimulatedServiceManager::drop_event_source(const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  require_admin();
  sources_.erase(source);
}

// Neither administrator rights nor a registered source is required.
void SimulatedServiceManager::write_event(const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({source, text});
}

}  // namespace tavro_agent::platform
