#pragma once
/// The Windows Service Control Manager and the Application event log, behind our own
/// interface: the native one on Windows (advapi32, loaded at run time), and a simulated
/// manager (standin/simulated_service_manager.h) that tests drive on every system.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavro_agent::platform {

/// The manager refused: `code` is the system's error code, what() its message.
class ServiceControlError : public std::runtime_error {
 public:
  ServiceControlError(unsigned long code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  unsigned long code() const noexcept { return code_; }

 private:
  unsigned long code_;
};

/// The system's codes for the refusals the service operations meet.
namespace service_errors {
inline constexpr unsigned long kAccessDenied = 5;
inline constexpr unsigned long kRequestTimeout = 1053;  ///< no answer to start or control
inline constexpr unsigned long kAlreadyRunning = 1056;
inline constexpr unsigned long kDoesNotExist = 1060;
inline constexpr unsigned long kCannotAcceptControl = 1061;
inline constexpr unsigned long kNotActive = 1062;
inline constexpr unsigned long kNotStartedByManager = 1063;  ///< dispatcher not connected
inline constexpr unsigned long kMarkedForDelete = 1072;
inline constexpr unsigned long kExists = 1073;
}  // namespace service_errors

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

/// A service of its own process that starts with the system and runs as LocalSystem.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  /// The program and its arguments as the manager stores them ("\"C:\\x\\a.exe\" --run").
  std::string command_line;
};

/// How a hosted service tells the manager its state. Running is the only state in which the
/// manager accepts the stop control; pending states carry the time the next report may take.
class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  virtual void report(ServiceState state, std::chrono::milliseconds wait_hint = {}) = 0;
};

/// The two callbacks of a hosted service. `main` runs on the service's thread and returns
/// when the service is done; `stop` runs on the manager's control thread and may block.
struct ServiceHandlers {
  std::function<void(ServiceStatusReporter&)> main;
  std::function<void(ServiceStatusReporter&)> stop;
};

/// Every operation throws ServiceControlError with the system's code on refusal.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual void create(const ServiceConfig& config) = 0;
  /// Asks the manager to start the service; returns once its process has connected, without
  /// waiting for it to report running.
  virtual void start(const std::string& name) = 0;
  /// Sends the stop control; returns once the service's handler has returned.
  virtual void send_stop(const std::string& name) = 0;
  virtual ServiceState query(const std::string& name) = 0;
  /// Deletes the service, at once when it is stopped; otherwise it is marked for deletion and
  /// goes when it stops.
  virtual void remove(const std::string& name) = 0;
  /// Hosts the one service of this process: returns when it has stopped. Throws with
  /// kNotStartedByManager when the process was not started by the manager.
  virtual void run_dispatcher(const std::string& name, ServiceHandlers handlers) = 0;

  /// The Application log's source for `source`, so the viewer shows the entries' texts.
  virtual void register_event_source(const std::string& source) = 0;
  /// Removes that registration; none is no error.
  virtual void drop_event_source(const std::string& source) = 0;
  /// An information entry in the Application log.
  virtual void write_event(const std::string& source, const std::string& text) = 0;
};

/// The system's manager. `control` is null where it cannot be had (off Windows, or where the
/// layer does not load); `layer` then names what is missing.
struct NativeServiceControl {
  std::unique_ptr<ServiceControl> control;
  std::string layer;
};
NativeServiceControl open_native_service_control();

}  // namespace tavro_agent::platform
