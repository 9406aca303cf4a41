#pragma once
// What the streamer tests share: the reference backend with a registered machine, a scripted
// screen, a recording input device and clipboard, a WebSocket peer that can stop reading, and
// a look inside JPEG frames.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/platform/clipboard.h"
#include "tavro_agent/platform/standin/fake_screen.h"
#include "tavro_agent/platform/standin/recording_input.h"
#include "tavro_agent/remote_stream.h"

namespace tavro_agent::testing {

/// Width and height from a JPEG's frame header; nullopt when there is none.
std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg);

/// A clipboard in memory that can refuse.
class MemoryClipboard : public platform::Clipboard {
 public:
  std::optional<std::string> read_text() override;
  bool write_text(const std::string& text) override;
  void set(std::optional<std::string> text);
  std::optional<std::string> text();
  bool refuse_writes = false;

 private:
  std::mutex mu_;
  std::optional<std::string> text_ = std::string();
};

/// A loopback WebSocket peer. Connections accepted while `reading` is off never read a byte,
/// so the sender's socket fills up; those accepted while it is on record every message.
class WebSocketPeer {
 public:
  WebSocketPeer();
  ~WebSocketPeer();
  std::string url() const;
  std::atomic<bool> reading{true};
  int connections() const { return connections_; }
  std::vector<std::string> texts();
  int frames() const { return frames_; }
  bool wait(const std::function<bool()>& pred,
            std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
  std::atomic<int> frames_{0};
  friend struct Impl;
};

class StreamTest : public BackendTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// A streamer of the signed-in account's machine "m-1" on this backend.
  std::unique_ptr<RemoteStreamer> make(StreamerOptions o = {});
  base::Json messages();
  /// Waits for `frames` frames and `messages` text messages on the backend.
  bool wait_stream(int64_t frames, int64_t messages = 0);
  /// The last "monitors" message's `current`.
  base::Json last_current();

  std::string token;
  const std::string machine = "m-1";
  platform::FakeScreen screen;
  platform::RecordingInput input;
  MemoryClipboard clipboard;
  TempDir dir;
  std::unique_ptr<platform::ScopedScreenForTesting> scoped_screen;
  std::unique_ptr<platform::ScopedInputDeviceForTesting> scoped_input;
  std::unique_ptr<platform::ScopedClipboardForTesting> scoped_clipboard;
};

}  // namespace tavro_agent::testing
