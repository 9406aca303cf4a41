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

namespace tavro_agent {

namespace base {
class Runnable;
}
namespace platform {
class ServiceControl;
}

inline constexpr const char* SVC_NAME = "VuruzAZIdove";
inline constexpr const char* SVC_DISPLAY_NAME = "RadadUV Agent (desatendido)";

/// A management operation failed; what() is the text for the user: the platform's refusal,
/// or the service manager's own message for its error.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
