#pragma once
/// The session supervisor: exactly one presence channel per machine. While a user is logged
/// on at the console the user's window owns it; while nobody is, the supervisor runs the
/// headless agent (in this process, or on the console's desktop as a helper process when
/// the machine-wide identity asks for it). It polls the session bridge every 5 seconds.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tavro_agent/base/runnable.h"
#include "tavro_agent/identity.h"

namespace tavro_agent {

namespace base {
class Clock;
}
class SessionBridge;

/// One in-process agent run: `run` blocks until `stop` (any thread) takes effect.
using SupervisedAgent = base::Runnable;

/// What the supervisor is built from; every member has a production default.
struct SupervisorDeps {
  SessionBridge* bridge = nullptr;  ///< null: the native bridge (always negative off Windows)
  /// null: a `HeadlessAgent` loading the machine-wide identity.
  std::function<std::unique_ptr<SupervisedAgent>()> make_agent;
  /// null: `load_machine_identity`.
  std::function<std::optional<Identity>()> load_identity;
  base::Clock* clock = nullptr;      ///< null: the steady clock (the poll, the stop waits)
  std::filesystem::path executable;  ///< empty: the running executable (the helper's program)
};

class Supervisor : public base::Runnable {
 public:
  static constexpr std::chrono::seconds kPoll{5};
  /// How long stopping waits for a helper process or the agent's thread to end.
  static constexpr std::chrono::seconds kStopWait{10};

  explicit Supervisor(SupervisorDeps deps = {});
  /// Stops; an agent thread given up on is left to end on its own.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Blocks: the supervision loop, until `stop`. Ends with the agent stopped.
  void run() override;
  /// Any thread: ends the loop and stops the agent; no agent starts afterwards. Returns
  /// once the agent is stopped (bounded by the stop waits).
  void stop() override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

/// The "--supervise" role: runs a supervisor in the foreground until SIGINT or SIGTERM
/// (Ctrl+C on Windows); returns 0.
int run_supervisor();

}  // namespace tavro_agent
