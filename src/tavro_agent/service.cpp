#include "tavro_agent/service.h"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/runnable.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/service_supervisor.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using platform::ServiceControlError;
using platform::ServiceState;
namespace errs = platform::service_errors;

// Stopping the supervisor waits up to kStopWait for a helper process and as long again for
// the agent's thread; the manager is told it may take that and a margin.
constexpr std::chrono::milliseconds kStopWaitHint = 2 * Supervisor::kStopWait + 5s;
// How long removal waits for the service to stop before deleting it.
constexpr std::chrono::milliseconds kRemoveWait = kStopWaitHint + 5s;
constexpr std::chrono::milliseconds kRemovePoll = 250ms;
// How long the body waits for the stopped supervisor's loop to return.
constexpr std::chrono::milliseconds kSupervisorEndWait = 5s;

std::shared_ptr<spdlog::logger> log() { return base::logger("service"); }

std::string utf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The manager the operation acts through, once the platform allows one.
struct Manager {
  platform::ServiceControl* control = nullptr;
  std::unique_ptr<platform::ServiceControl> owned;
  platform::ServiceControl* operator->() const { return control; }
};

Manager open_manager(const ServiceEnv& env) {
  if (!base::is_win()) throw ServiceError("El servicio solo está disponible en Windows.");
  if (env.control) return {env.control, nullptr};
  platform::NativeServiceControl native =
      env.open_native ? env.open_native() : platform::open_native_service_control();
  if (!native.control)
    throw ServiceError(native.layer + " no está disponible; no se puede gestionar el servicio.");
  platform::ServiceControl* c = native.control.get();
  return {c, std::move(native.control)};
}

// The manager's refusal reaches the caller with its own message and code.
template <typename F>
void manager_call(F&& f) {
  try {
    f();
  } catch (const ServiceControlError& e) {
    throw ServiceError(e.what(), e.code());
  }
}

std::ostream& out(const ServiceEnv& env) { return env.out ? *env.out : std::cout; }
base::Clock& clock_of(const ServiceEnv& env) {
  return env.clock ? *env.clock : base::Clock::steady();
}

bool try_stop(platform::ServiceControl& c) {
  try {
    c.send_stop(SVC_NAME);
    return true;
  } catch (const ServiceControlError&) {
    return false;  // not running, not there, not allowed: the deletion decides
  }
}

// Deleting a service that has not stopped only marks it for deletion, and a new install
// meets that mark; so removal waits, bounded, for the stop it asked for.
void stop_and_wait(platform::ServiceControl& c, base::Clock& clock) {
  const auto deadline = clock.now() + kRemoveWait;
  const base::CancellationToken never;
  bool stop_sent = try_stop(c);
  bool was_starting = false;
  for (;;) {
    ServiceState state;
    try {
      state = c.query(SVC_NAME);
    } catch (const ServiceControlError&) {
      return;
    }
    if (state == ServiceState::Stopped) return;
    if (!stop_sent && was_starting && state == ServiceState::Running) {
      // It refused the stop while starting; now it takes it.
      was_starting = false;
      stop_sent = try_stop(c);
      continue;
    }
    if (state == ServiceState::StartPending)
      was_starting = true;
    else if (!stop_sent && state != ServiceState::StopPending)
      return;
    if (clock.now() >= deadline) {
      log()->warn("{} not stopped after {} s; deleting it anyway", SVC_NAME,
                  std::chrono::duration_cast<std::chrono::seconds>(kRemoveWait).count());
      return;
    }
    clock.sleep_for(kRemovePoll, never);
  }
}

class AutoResetEvent {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace

/// The service hosted by the dispatcher: its body runs the supervisor until the stop control.
class RadadUVService {
 public:
  static constexpr const char* name = SVC_NAME;
  static constexpr const char* display_name = SVC_DISPLAY_NAME;
  static constexpr const char* description = SVC_DESCRIPTION;

  RadadUVService(platform::ServiceControl& control,
                 std::function<std::unique_ptr<base::Runnable>()> make_supervisor,
                 base::Clock& clock)
      : control_(control), make_supervisor_(std::move(make_supervisor)), clock_(clock) {}

  platform::ServiceHandlers handlers() {
    return {[this](platform::ServiceStatusReporter& s) { main(s); },
            [this](platform::ServiceStatusReporter& s) { stop(s); }};
  }

  void main(platform::ServiceStatusReporter& status) {
    event(std::string(name) + " arrancando");
    std::shared_ptr<base::Runnable> supervisor;
    try {
      supervisor = make_supervisor_();
    } catch (...) {
      log()->error("the supervisor could not be created: {}", base::describe_current_exception());
    }
    if (!supervisor) {
      event(std::string(name) + " detenido");
      status.report(ServiceState::Stopped);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      supervisor_ = supervisor;
    }
    // The thread owns what it touches, so it may outlive the body when given up on.
    auto shared = shared_;
    base::CancellationToken ended;
    std::thread thread([supervisor, shared, ended] {
      try {
        supervisor->run();
      } catch (...) {
        log()->error("supervisor failed: {}", base::describe_current_exception());
      }
      ended.cancel();
      if (!shared->stopping) {
        // Without its supervisor the service would only look alive.
        log()->error("the supervisor ended by itself; the service stops");
        shared->stop_event.set();
      }
    });
    // Only now can a stop reach the supervisor: the manager accepts it once running.
    status.report(ServiceState::Running);
    shared_->stop_event.wait();
    if (ended.cancelled() || clock_.sleep_for(kSupervisorEndWait, ended)) {
      thread.join();
    } else {
      log()->warn("the supervisor's loop did not end in {} s; left to end on its own",
                  std::chrono::duration_cast<std::chrono::seconds>(kSupervisorEndWait).count());
      thread.detach();
    }
    event(std::string(name) + " detenido");
    status.report(ServiceState::Stopped);
  }

  void stop(platform::ServiceStatusReporter& status) {
    status.report(ServiceState::StopPending, kStopWaitHint);
    shared_->stopping = true;
    std::shared_ptr<base::Runnable> supervisor;
    {
      std::lock_guard<std::mutex> lock(mu_);
      supervisor = supervisor_;
    }
    try {
      if (supervisor) supervisor->stop();
    } catch (...) {
      log()->error("stopping the supervisor failed: {}", base::describe_current_exception());
    }
    shared_->stop_event.set();
  }

 private:
  struct Shared {
    AutoResetEvent stop_event;
    std::atomic<bool> stopping{false};
  };

  void event(const std::string& text) {
    try {
      control_.write_event(name, text);
    } catch (const std::exception& e) {
      log()->warn("event log entry \"{}\" not written: {}", text, e.what());
    }
  }

  platform::ServiceControl& control_;
  std::function<std::unique_ptr<base::Runnable>()> make_supervisor_;
  base::Clock& clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex mu_;
  std::shared_ptr<base::Runnable> supervisor_;
};

int install_service(const ServiceEnv& env) {
  Manager m = open_manager(env);
  std::filesystem::path exe = env.executable.empty() ? platform::executable_path() : env.executable;
  const platform::ServiceConfig config{RadadUVService::name, RadadUVService::display_name,
                                       RadadUVService::description,
                                       "\"" + utf8(exe) + "\" --service-run"};
  manager_call([&] { m->create(config); });
  try {
    m->register_event_source(SVC_NAME);
  } catch (const ServiceControlError& e) {
    log()->warn("event source {} not registered: {}", SVC_NAME, e.what());
  }
  manager_call([&] { m->start(SVC_NAME); });
  out(env) << "Servicio " << SVC_NAME << " instalado y arrancado." << std::endl;
  return 0;
}

int remove_service(const ServiceEnv& env) {
  Manager m = open_manager(env);
  stop_and_wait(*m.control, clock_of(env));
  manager_call([&] { m->remove(SVC_NAME); });
  try {
    m->drop_event_source(SVC_NAME);
  } catch (const ServiceControlError& e) {
    log()->warn("event source {} not dropped: {}", SVC_NAME, e.what());
  }
  out(env) << "Servicio " << SVC_NAME << " eliminado." << std::endl;
  return 0;
}

int start_service(const ServiceEnv& env) {
  Manager m = open_manager(env);
  manager_call([&] { m->start(SVC_NAME); });
  return 0;
}

int stop_service(const ServiceEnv& env) {
  Manager m = open_manager(env);
  manager_call([&] { m->send_stop(SVC_NAME); });
  return 0;
}

int run_service_dispatcher(const ServiceEnv& env) {
  Manager m = open_manager(env);
  std::function<std::unique_ptr<base::Runnable>()> make = env.make_supervisor;
  if (!make) make = [] { return std::unique_ptr<base::Runnable>(std::make_unique<Supervisor>()); };
  RadadUVService service(*m.control, std::move(make), clock_of(env));
  try {
    m->run_dispatcher(SVC_NAME, service.handlers());
  } catch (const ServiceControlError& e) {
    if (e.code() == errs::kNotStartedByManager) {
      log()->warn("dispatcher no iniciado por el SCM (¿ejecutado a mano?): {}", e.what());
      return 1;
    }
    throw ServiceError(e.what(), e.code());
  }
  return 0;
}

}  // namespace tavro_agent
