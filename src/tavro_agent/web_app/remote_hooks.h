#pragma once
/// The seam through which the controller starts the presence channel and the metrics
/// reporter once the user is signed in and a conversation is open.

#include <functional>
#include <memory>
#include <string>

#include "tavro_agent/base/json.h"

namespace tavro_agent::web_app {

/// The controller's callbacks for the presence channel, in the order of its constructor.
struct RemoteCallbacks {
  /// Asks the user through a confirm card "remote:{n}"; blocks the caller until answered.
  std::function<bool(const std::string& tool_name, const std::string& description,
                     const base::Json& args)>
      confirm;
  /// Pushes "remote_activity" with the summary.
  std::function<void(const std::string& summary)> notify;
  /// An operator's screen session started (true) or ended (false).
  std::function<void(bool active)> session;
  /// Asks the user to accept a connection; blocks up to 80 seconds, false when unanswered.
  std::function<bool(const std::string& operator_name, const std::string& session_id)> approval;
};

struct RemoteContext {
  std::string backend_url;
  std::string token;  ///< the user's access token, empty when absent
  std::string machine_id;
  RemoteCallbacks callbacks;
};

/// Starts the long-lived remote components. Called once, on the controller's loop.
class RemoteStarter {
 public:
  virtual ~RemoteStarter() = default;
  /// Starts the presence channel, then the metrics reporter. Throws when the presence channel
  /// cannot start (which ends the start-up); a failing metrics reporter is left out silently.
  virtual void start(const RemoteContext& context) = 0;
};

/// What the controller needs of the tray icon.
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  /// An operator is connected (true) or no longer (false).
  virtual void set_remote(bool active) = 0;
  virtual void set_unattended(bool enabled) = 0;
};

}  // namespace tavro_agent::web_app
