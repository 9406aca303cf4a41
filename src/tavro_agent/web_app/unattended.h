#pragma once
/// The unattended-access switch of the controller. Turning it on asks the backend for a
/// device token, writes the machine-wide identity and installs the service; turning it off
/// removes the service and the machine-wide identity. Each change runs on the toggle's own
/// thread, one after the other in the order asked, so a second click waits for the first and
/// then applies its own state.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/service.h"
#include "tavro_agent/web_app/api.h"

namespace tavro_agent::web_app {

/// What the service step answers: whether it worked and the text shown after the notice.
struct ServiceStep {
  bool ok = true;
  std::string message;
};

/// The switch's effects outside the process, each with its production behaviour. Tests
/// override the ones they replace.
class UnattendedSystem {
 public:
  virtual ~UnattendedSystem() = default;

  /// POST {backend_url}/v1/agents/unattended_token with the user's bearer token and
  /// {machine_id}, 20 s. Any status is returned; connection failures and time-outs throw
  /// net::TransportError, a fired `cancel` net::Cancelled.
  virtual net::Response request_token(const std::string& backend_url,
                                      const std::string& access_token,
                                      const std::string& machine_id,
                                      const base::CancellationToken& cancel);
  /// Writes the machine-wide identity. Throws with "{file}: {system's reason}".
  virtual void provision(const std::string& machine_id, const std::string& device_token,
                         const std::optional<std::string>& user_email, bool auto_mode);
  /// Deletes the machine-wide identity. Throws "{file}: {reason}" when it is still there.
  virtual void clear();
  /// Installs and starts (true), or stops and removes (false), the service. Off Windows a
  /// success "(servicio solo en Windows)"; a failed operation is logged and answered with the
  /// message that asks for administrator rights.
  ServiceStep manage_service(bool install);

  /// Where the service operations act (default: the system's service manager and the
  /// running executable). Their confirmation lines go to the log, not to standard output.
  ServiceEnv service_env;

 protected:
  /// install_service / remove_service on Windows; throws (ServiceError) when it fails.
  virtual void operate_service(bool install);
};

/// "{file}: {reason}" for an I/O failure about `file`: the system's text of a
/// filesystem_error or system_error rather than the library's wrapper, what() otherwise.
std::string file_error_text(const std::filesystem::path& file, const std::exception& e);

/// The toggle's thread and queue. Owned by the controller's state.
class UnattendedToggle {
 public:
  UnattendedToggle(Api::State& state, std::shared_ptr<UnattendedSystem> system);
  /// Cancels the running change's request, drops the changes not yet started and joins.
  ~UnattendedToggle();
  UnattendedToggle(const UnattendedToggle&) = delete;
  UnattendedToggle& operator=(const UnattendedToggle&) = delete;

  /// Queues a change to `on`; returns at once.
  void request(bool on);

 private:
  void run();
  void apply(bool on);
  void sync_tray();
  void push_unattended();

  Api::State& s_;
  std::shared_ptr<UnattendedSystem> system_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> wanted_;
  bool stopping_ = false;
  std::thread thread_;  // started at the first request
};

}  // namespace tavro_agent::web_app
