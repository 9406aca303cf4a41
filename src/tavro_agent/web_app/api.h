#pragma once
/// The conversation controller behind the desktop window. One per desktop process. It signs
/// the user in, registers the machine, opens a conversation, runs the chat turns and answers
/// their tool calls, and pushes UI events to the page through the window.
///
/// Every page-callable operation returns at once (except `pick_files`, which waits for the
/// user's choice in the file dialog); results reach the page as UI events. All of them may
/// be called from any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/web_app/remote_hooks.h"
#include "tavro_agent/web_app/window_interface.h"

namespace tavro_agent {
class BackendClient;
namespace tools {
class Registry;
}
namespace base {
class Clock;
class WorkerPool;
}
}  // namespace tavro_agent

namespace tavro_agent::web_app {

using base::Json;
class UnattendedSystem;

/// What the controller is built from. Every member has a production default; tests replace
/// the ones they need.
struct ApiDeps {
  std::string backend_url;  ///< empty: the configured backend
  /// Creates the backend client with the stored token (possibly absent).
  std::function<std::unique_ptr<BackendClient>(const std::string& backend_url,
                                               const std::optional<std::string>& token)>
      make_client;
  std::function<Identity()> load_identity;
  std::function<void(const Identity&)> save_identity;
  /// The inventory record posted when the machine is not registered yet.
  std::function<Json(const std::string& machine_id)> collect_inventory;
  tools::Registry* registry = nullptr;  ///< null: the process's registry
  base::WorkerPool* pool = nullptr;     ///< null: the shared pool of the tool runners
  /// Step 7 of the start-up; null: nothing is started.
  std::shared_ptr<RemoteStarter> remote;
  /// The unattended-access switch's effects outside the process (token request, machine-wide
  /// identity, service); null: the production ones.
  std::shared_ptr<UnattendedSystem> unattended;
  /// Ends the process at once (`quit`); default: flush the log and std::_Exit.
  std::function<void(int code)> exit_process;
  /// How long an operator's connection request waits for the user.
  std::chrono::milliseconds approval_timeout{80'000};
  base::Clock* clock = nullptr;  ///< null: the steady clock (the connection request's wait)
};

class Api {
 public:
  /// Loads the identity.
  explicit Api(ApiDeps deps = {});
  /// Cancels what is running and waits for the controller's threads (tests create and drop
  /// controllers; the desktop process never destroys its own).
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // ---- host side -------------------------------------------------------------------------
  /// Sets the window once. The window must outlive the controller's use of it.
  void attach(Window* window);
  /// Starts the loop thread and the start-up sequence on it.
  void start_loop();
  /// Gives the controller the tray icon (switched during operators' screen sessions).
  void set_tray(std::shared_ptr<TrayControl> tray);

  // ---- called by the page ----------------------------------------------------------------
  void frontend_ready();
  void login(const std::string& email, const std::string& password);
  void send(const std::string& text);
  void stop();
  void confirm(const std::string& cid, bool approved);
  void new_conversation();
  void history(const std::string& kind);
  void resume(long long conversation_id);
  void set_auto(bool on);
  void set_mode(const std::string& mode);
  void set_unattended(bool on);
  /// Array of attachment chips ({id, name, mime, size, kind}) and refusals ({error}).
  Json pick_files();
  /// A chip, a refusal, or null when the data URL cannot be decoded.
  Json add_pasted_image(const std::string& name, const std::string& data_url);
  void remove_attachment(long long att_id);
  void open_remote_console();
  /// Stops the automation session (the window's banner): its admitted actions end between
  /// characters and steps, later ones are refused until the session ends.
  void stop_gui_session();
  void minimize();
  /// Closes the main window and ends the process with exit code 0.
  void quit();

  // ---- output ----------------------------------------------------------------------------
  /// Hands a UI event to the page; any thread; never throws.
  void push(const Json& event);

  // ---- callbacks of the presence channel -------------------------------------------------
  std::shared_ptr<base::OneShot<bool>> remote_confirm(const std::string& tool_name,
                                                      const std::string& description,
                                                      const Json& args);
  void notify_remote(const std::string& summary);
  void on_remote_session(bool active);
  bool approval_request(const std::string& operator_name, const std::string& session_id);
  /// The callbacks above for the channel; they hold the controller weakly, so a channel that
  /// outlives it gets refusals.
  RemoteCallbacks remote_callbacks();

  /// The identity as the controller holds it.
  Identity identity() const;
  std::optional<long long> conversation_id() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

/// The script that delivers one UI event: window.onPyEvent(<event as JSON, non-ASCII kept>).
std::string event_script(const Json& event);

}  // namespace tavro_agent::web_app
