#pragma once
/// The presence channel: one long-lived event stream from the agent to the backend through
/// which operators reach this machine. They dispatch tools, ask the user to let them connect,
/// and drive the screen streamer, which the channel owns.
///
/// The channel's thread only reads the stream and runs the short actions (stream control,
/// input, clipboard); each tool call and each approval request is a task on a thread of the
/// channel's own, so a card waiting for the user never holds up the stream. Runners execute on
/// the shared tool pool.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/remote_stream.h"

namespace tavro_agent {

namespace base {
class Clock;
class WorkerPool;
}  // namespace base
namespace tools {
class Registry;
}

/// Asks whether a dispatched tool may run (tool name, registry description, arguments). The
/// answer may come later and from any thread; the channel abandons the one-shot when it stops.
using PresenceConfirm = std::function<std::shared_ptr<base::OneShot<bool>>(
    const std::string& tool_name, const std::string& description, const base::Json& args)>;
/// One line of remote activity: "{description}: {tool_name}".
using PresenceNotify = std::function<void(const std::string& summary)>;
/// An operator's screen session started (true) or ended (false).
using PresenceSession = std::function<void(bool active)>;
/// Asks whether an operator may connect (operator as received, "" when missing or not text;
/// session id as text). Blocks until the user decides; runs on a task thread.
using PresenceApproval =
    std::function<bool(const std::string& operator_name, const std::string& session_id)>;

/// What the channel is built from besides its constructor's arguments; each has a production
/// default.
struct PresenceDeps {
  tools::Registry* registry = nullptr;  ///< null: the process's registry
  base::WorkerPool* pool = nullptr;     ///< null: the shared pool of the tool runners
  base::Clock* clock = nullptr;         ///< null: the steady clock (back-off sleeps)
  StreamerFactory make_streamer;        ///< null: this build's streamer
  /// Limit on opening the stream's connection.
  std::chrono::milliseconds connect_timeout{30'000};
  /// A stream that carries no byte for this long is broken (the backend sends keep-alives).
  std::chrono::milliseconds idle_timeout{90'000};
  /// A stream that ends cleanly sooner than this after opening counts as a failure, so two
  /// listeners that evict each other do not reconnect in a hot loop.
  std::chrono::milliseconds short_life{2'000};
  /// How many recent command ids are remembered against repeated delivery.
  size_t remembered_commands = 1024;
  std::chrono::milliseconds result_timeout{30'000};
  std::chrono::milliseconds approval_timeout{15'000};
};

class PresenceClient {
 public:
  static constexpr std::chrono::seconds kFirstBackoff{2};
  static constexpr std::chrono::seconds kMaxBackoff{60};

  /// Nothing runs yet; the streamer is built from the address as given.
  PresenceClient(std::string base_url, std::string token, std::string machine_id,
                 PresenceConfirm confirm = {}, PresenceNotify notify = {},
                 PresenceSession session = {}, PresenceApproval approval = {},
                 PresenceDeps deps = {});
  /// Stops the channel and waits for its thread.
  ~PresenceClient();
  PresenceClient(const PresenceClient&) = delete;
  PresenceClient& operator=(const PresenceClient&) = delete;

  /// Starts the channel's thread unless one is alive; returns at once.
  void start();
  /// Returns at once. The open read and a back-off sleep end now; unfinished tasks post
  /// nothing and their cards are abandoned; runners already executing are awaited and their
  /// results discarded. A stopped channel is not started again.
  void stop();
  /// Waits up to `limit` for the channel's thread to end after `stop`; true when it has.
  bool join(std::chrono::milliseconds limit);

  RemoteStreamer& streamer();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro_agent
