#pragma once
/// The headless agent: keeps the machine online for the backend while no window is open. It
/// signs in with the machine's device token (machine-wide identity), makes sure the machine
/// is registered, then runs the presence channel and the metrics reporter until stopped.
/// Confirmations are decided by the machine's automatic mode; connection requests of
/// operators are refused.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/runnable.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/remote_callbacks.h"

namespace tavro_agent {

class BackendClient;
namespace base {
class Clock;
}

/// A long-lived component the agent starts once online (presence channel, metrics reporter).
class HeadlessComponent {
 public:
  virtual ~HeadlessComponent() = default;
  virtual void start() = 0;
  /// Returns at once; an open connection of the component ends now, not at its next event.
  virtual void stop() = 0;
};

/// What the agent is built from; every member has a production default.
struct HeadlessDeps {
  std::string backend_url;  ///< empty: the configured backend
  /// null: `load_machine_identity`.
  std::function<std::optional<Identity>()> load_identity;
  /// A client of the backend with the device token as its bearer.
  std::function<std::unique_ptr<BackendClient>(const std::string& backend_url,
                                               const std::string& token)>
      make_client;
  /// The presence channel (not started).
  std::function<std::unique_ptr<HeadlessComponent>(
      const std::string& backend_url, const std::string& token, const std::string& machine_id,
      RemoteCallbacks callbacks)>
      make_presence;
  /// The metrics reporter (not started) at the default interval; may throw, and the agent
  /// then runs without it.
  std::function<std::unique_ptr<HeadlessComponent>(
      const std::string& backend_url, const std::string& token, const std::string& machine_id)>
      make_metrics;
  /// The inventory record posted when the machine is not registered yet.
  std::function<base::Json(const std::string& machine_id)> collect_inventory;
  base::Clock* clock = nullptr;  ///< null: the steady clock (every wait of the agent)
};

class HeadlessAgent : public base::Runnable {
 public:
  static constexpr std::chrono::seconds kProvisionWait{30};
  static constexpr std::chrono::seconds kRejectedWait{120};
  static constexpr std::chrono::seconds kRetryWait{20};
  /// While online, how often the machine-wide identity is read again (a removed file or
  /// another device token must reach a running agent).
  static constexpr std::chrono::seconds kOnlineRecheck{30};

  /// Nothing runs. Without an identity the machine-wide one is loaded by `run`.
  explicit HeadlessAgent(std::optional<Identity> identity = std::nullopt, HeadlessDeps deps = {});
  /// Stops the agent; waits for nothing (the caller that runs it owns its thread).
  ~HeadlessAgent() override;
  HeadlessAgent(const HeadlessAgent&) = delete;
  HeadlessAgent& operator=(const HeadlessAgent&) = delete;

  /// Blocks the calling thread until stopped.
  void run() override;
  /// Any thread, any time (also before `run`): every wait and request of the agent ends
  /// within about a second and `run` returns. Never cleared.
  void stop() override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

/// Sends this process's log lines (information and above) to "service.log" in the
/// machine-wide data folder (created if missing), or in the per-user data folder when that
/// folder cannot be created or the file cannot be opened. Never follows a link at the file.
void init_service_logging();

/// The "--headless" role: runs an agent in the foreground until SIGINT or SIGTERM (Ctrl+C on
/// Windows); returns 0.
int run_headless();

}  // namespace tavro_agent
