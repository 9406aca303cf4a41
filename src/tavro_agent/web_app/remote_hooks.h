#pragma once
/// The seam through which the controller starts the presence channel and the metrics
/// reporter once the user is signed in and a conversation is open.

#include <memory>
#include <string>

#include "tavro_agent/remote_callbacks.h"

namespace tavro_agent {
namespace base {
class WorkerPool;
}
namespace tools {
class Registry;
}
}  // namespace tavro_agent

namespace tavro_agent::web_app {

/// The controller's callbacks: confirm pushes a card "remote:{n}" (before the controller's
/// loop runs, the one-shot comes already answered false), notify pushes "remote_activity",
/// approval asks the user and blocks up to 80 seconds, false when unanswered.
using tavro_agent::RemoteCallbacks;

struct RemoteContext {
  std::string backend_url;
  std::string token;  ///< the user's access token, empty when absent
  std::string machine_id;
  RemoteCallbacks callbacks;
  tools::Registry* registry = nullptr;  ///< the controller's registry (null: the process's)
  base::WorkerPool* pool = nullptr;     ///< the controller's tool pool (null: the shared one)
};

/// Starts the long-lived remote components. Called once, on the controller's loop.
class RemoteStarter {
 public:
  virtual ~RemoteStarter() = default;
  /// Starts the presence channel, then the metrics reporter. Throws when the presence channel
  /// cannot start (which ends the start-up); a failing metrics reporter is left out (logged).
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
