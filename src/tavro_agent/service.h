#pragma once
/// The unattended Windows service "VuruzAZIdove" and its management operations. The service
/// has no program of its own: the manager starts this executable with "--service-run", and
/// the service body runs the session supervisor until the stop control arrives.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include "tavro_agent/platform/service_control.h"

namespace tavro_agent {

namespace base {
class Clock;
class Runnable;
}  // namespace base

inline constexpr const char* SVC_NAME = "VuruzAZIdove";
inline constexpr const char* SVC_DISPLAY_NAME = "RadadUV Agent (desatendido)";
inline constexpr const char* SVC_DESCRIPTION =
    "Mantiene el equipo disponible (online, chat y herramientas) para soporte remoto RadadUV "
    "aunque no haya un usuario con sesión iniciada.";

/// A management operation failed; what() is the text for the user: the platform's refusal,
/// or the service manager's own message for its error.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ServiceError(const std::string& text, unsigned long code)
      : std::runtime_error(text), code_(code) {}
  /// The system's error code; 0 for the platform's refusal.
  unsigned long code() const noexcept { return code_; }

 private:
  unsigned long code_ = 0;
};

/// Where the operations act; every member has a production default.
struct ServiceEnv {
  /// null: the system's service manager (off Windows there is none and every operation fails
  /// with the platform's text).
  platform::ServiceControl* control = nullptr;
  std::filesystem::path executable;  ///< empty: the running executable
  std::ostream* out = nullptr;       ///< null: standard output (the confirmation lines)
  /// The service body's work; null: a production `Supervisor`.
  std::function<std::unique_ptr<base::Runnable>()> make_supervisor;
  /// null: the steady clock (removal's wait for the stop, the body's wait for the supervisor).
  base::Clock* clock = nullptr;
  /// Used when `control` is null; null: `platform::open_native_service_control`.
  std::function<platform::NativeServiceControl()> open_native;
};

/// Each returns 0 or throws ServiceError.
int install_service(const ServiceEnv& env = {});
int remove_service(const ServiceEnv& env = {});
int start_service(const ServiceEnv& env = {});
int stop_service(const ServiceEnv& env = {});
/// Hosts the service until it stops: 0 then; 1 (after a logged warning) when the process
/// was not started by the service manager. Throws ServiceError for the platform check.
int run_service_dispatcher(const ServiceEnv& env = {});

}  // namespace tavro_agent
