#pragma once
/// The machine's screen streamer as the presence channel drives it: every stream-related
/// presence event becomes one call here. The channel owns exactly one, built from the same
/// backend address, bearer token and machine id.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/json.h"

namespace tavro_agent {

class RemoteStreamer {
 public:
  virtual ~RemoteStreamer() = default;

  /// Starts a stream run unless one is active; returns at once.
  virtual void start() = 0;
  /// Ends the stream run within one frame period; returns at once.
  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  /// The operator's monitor choice as received (1 when the event had none); a value that is
  /// not a number leaves the choice unchanged.
  virtual void set_monitor(const base::Json& monitor) = 0;
  virtual void set_control_enabled(bool on) = 0;
  /// Applies one "input" event (the whole event); blocks for the input facility's pause.
  virtual void handle_input(const base::Json& event) = 0;
  virtual void set_remote_clipboard(const std::string& text) = 0;
  /// Reads the clipboard and queues it for the operator.
  virtual void send_clipboard() = 0;
  /// Fetches the operator's file into the machine on a worker thread.
  virtual void receive_file(const std::string& name, const std::string& token) = 0;
  /// Uploads a file of the machine on a worker thread.
  virtual void send_file(const std::string& path, const std::string& token) = 0;
  /// `fn` is told, on the stream's thread, when a run ends by failure rather than by stop(),
  /// so the owner can end the session it announced.
  virtual void on_run_failed(std::function<void()> fn) { (void)fn; }
};

/// Builds the streamer from (base URL as given, bearer token, machine id).
using StreamerFactory = std::function<std::unique_ptr<RemoteStreamer>(
    const std::string& base_url, const std::string& token, const std::string& machine_id)>;

/// The factory of this build.
StreamerFactory default_streamer_factory();

/// "ws://" or "wss://" for the base URL's "http://" or "https://" (nothing else is touched),
/// trailing "/" removed, then "/v1/agents/stream?machine_id={id}&token={token}" with both
/// values percent-encoded.
std::string stream_url(const std::string& base_url, const std::string& machine_id,
                       const std::string& token);

/// What tests and benchmarks change in the real streamer.
struct StreamerOptions {
  std::chrono::milliseconds frame_pause{125};
  std::chrono::milliseconds open_timeout{15000};
  std::chrono::milliseconds ping_interval{20000};
  /// Where received files go; empty: ~/Downloads/ZodezER_idirovoza.
  std::filesystem::path received_folder;
  base::Clock* clock = nullptr;  ///< null: the steady clock
};

/// The real streamer: screen capture, JPEG frames over the WebSocket, remote input, the
/// clipboard and file transfers. Builds nothing on the platform until it is used.
std::unique_ptr<RemoteStreamer> make_screen_streamer(const std::string& base_url,
                                                     const std::string& token,
                                                     const std::string& machine_id,
                                                     StreamerOptions options = {});

}  // namespace tavro_agent
