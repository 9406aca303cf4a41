#pragma once
/// A Service Control Manager in memory, with the refusals of the real one (codes and English
/// system texts): access denied without administrator rights, a name that exists, a service
/// that does not exist, is not running, cannot take a control yet, is marked for deletion, and
/// a dispatcher that was not started by the manager. Starting a service runs the "process"
/// the test gives on a thread of its own; only that thread may connect the dispatcher, whose
/// service main runs on a further thread while the process's thread takes the controls, as
/// on Windows. Every status report and event-log entry is recorded.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavro_agent/platform/service_control.h"

namespace tavro_agent::platform {

class SimulatedServiceManager : public ServiceControl {
 public:
  struct Report {
    ServiceState state;
    std::chrono::milliseconds wait_hint;
    bool operator==(const Report&) const = default;
  };
  struct Event {
    std::string source;
    std::string text;
    bool operator==(const Event&) const = default;
  };
  /// What a start runs as the service's process, given its command line.
  using Process = std::function<void(const std::string& command_line)>;

  SimulatedServiceManager() = default;
  /// Waits for the processes it started; stop the services first.
  ~SimulatedServiceManager() override;
  SimulatedServiceManager(const SimulatedServiceManager&) = delete;
  SimulatedServiceManager& operator=(const SimulatedServiceManager&) = delete;

  /// Without administrator rights every change is refused with access denied; queries and
  /// event-log entries still work.
  void set_administrator(bool admin);
  void set_process(Process process);

  std::optional<ServiceConfig> config(const std::string& name) const;
  bool marked_for_deletion(const std::string& name) const;
  /// Every report the service made, over all its runs and past its deletion.
  std::vector<Report> reports(const std::string& name) const;
  std::vector<Event> events() const;
  std::set<std::string> event_sources() const;
  /// Waits (in real time, up to `limit`) for the service to be in `state`; a deleted
  /// service counts as stopped.
  bool wait_for_state(const std::string& name, ServiceState state,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void create(const ServiceConfig& config) override;
  void start(const std::string& name) override;
  void send_stop(const std::string& name) override;
  ServiceState query(const std::string& name) override;
  void remove(const std::string& name) override;
  void run_dispatcher(const std::string& name, ServiceHandlers handlers) override;
  void register_event_source(const std::string& source) override;
  void drop_event_source(const std::string& source) override;
  void write_event(const std::string& source, const std::string& text) override;

 private:
  struct Service {
    ServiceConfig config;
    ServiceState state = ServiceState::Stopped;
    bool marked = false;
    bool connected = false;  // a dispatcher hosts it
    unsigned run = 0;        // which start the running process belongs to
    bool stop_requested = false;
    unsigned stops_answered = 0;
  };
  class Reporter;

  [[noreturn]] static void fail(unsigned long code);
  void require_admin() const;
  Service& find(const std::string& name);
  // Under mu_: applies a report; a stopped service marked for deletion goes.
  void apply(const std::string& name, unsigned run, ServiceState state,
             std::chrono::milliseconds hint);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool admin_ = true;
  Process process_;
  std::map<std::string, Service> services_;
  std::map<std::string, std::vector<Report>> history_;
  std::vector<Event> events_;
  std::set<std::string> sources_;
  std::vector<std::thread> processes_;
  std::set<unsigned> connected_runs_;
  unsigned next_run_ = 1;
};

/// The English system text of a service error code, as the simulated manager gives it.
std::string simulated_service_error_text(unsigned long code);

}  // namespace tavro_agent::platform
