// The screen streamer: one thread per stream run that sends the monitor list, the queued
// messages and a JPEG frame per round over a send-only WebSocket; input events applied on the
// caller's thread; transfers on worker threads of their own.

#include "tavro_agent/remote_stream.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/thread_set.h"
#include "tavro_agent/base/tool_args.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/net/websocket.h"
#include "tavro_agent/platform/clipboard.h"
#include "tavro_agent/platform/screen.h"
#include "tavro_agent/remote_frames.h"
#include "tavro_agent/remote_input.h"
#include "tavro_agent/remote_transfer.h"

namespace tavro_agent {

using base::Json;

namespace {

auto log() { return base::logger("stream"); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Clipboard texts and file names come from outside: never let them break the JSON.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json monitor_list(const std::vector<platform::Rect>& monitors, int64_t current) {
  Json list = Json::array();
  int index = 1;
  for (const auto& m : monitors)
    list.push_back({{"index", index++},
                    {"left", m.left},
                    {"top", m.top},
                    {"width", m.width},
                    {"height", m.height}});
  return Json{{"type", "monitors"}, {"monitors", std::move(list)}, {"current", current}};
}

class ScreenStreamer : public RemoteStreamer {
 public:
  ScreenStreamer(const std::string& base_url, const std::string& token,
                 const std::string& machine_id, StreamerOptions options)
      : url_(stream_url(base_url, machine_id, token)),
        base_url_(without_trailing_slashes(base_url)),
        token_(token),
        machine_id_(machine_id),
        options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : base::Clock::steady()),
        input_(platform::open_input_device, clock_),
        transfers_("stream") {}

  ~ScreenStreamer() override {
    stop();
    {
      std::lock_guard<std::mutex> lock(run_mu_);
      if (thread_.joinable()) thread_.join();  // the run never takes run_mu_
    }
    closing_.cancel();
    transfers_.join_all();
  }

  void start() override {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (running_) return;
    // A run that is still winding down finishes before the next one begins.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    run_stop_ = base::CancellationToken();
    thread_ = std::thread([this, stop = run_stop_] { run(stop); });
  }

  void stop() override {
    base::CancellationToken stop_token;
    {
      std::lock_guard<std::mutex> lock(run_mu_);
      running_ = false;
      stop_token = run_stop_;
    }
    stop_token.cancel();
    // Closing ends a send that waits on a stalled peer at once.
    std::lock_guard<std::mutex> lock(ws_mu_);
    if (ws_) ws_->close();
  }

  bool is_active() const override { return running_; }

  void set_monitor(const Json& monitor) override {
    try {
      int64_t n = base::to_whole_number(monitor, "monitor");
      requested_ = std::max<int64_t>(1, n);
    } catch (const std::exception&) {
      // A value that is no number leaves the choice as it was.
    }
  }

  void set_control_enabled(bool on) override {
    control_ = on;
    log()->info("control remoto {}", on ? "ON" : "OFF");
  }

  void handle_input(const Json& event) override {
    // Input only while a run shows the operator the screen: after the session ended, a late
    // event must not reach the machine, whatever the control permission says.
    if (!control_ || !running_) return;
    input_.apply(event, geometry());
  }

  void set_remote_clipboard(const std::string& text) override {
    if (platform::system_clipboard().write_text(text))
      log()->info("portapapeles remoto actualizado ({} chars)",
                  base::char_count(base::decode_utf8_lossy(text)));
    else
      log()->warn("no se pudo escribir el portapapeles remoto");
  }

  void send_clipboard() override {
    std::optional<std::string> text = platform::system_clipboard().read_text();
    queue(Json{{"type", "clipboard"}, {"text", text.value_or("")}});
  }

  void receive_file(const std::string& name, const std::string& token) override {
    remote::TransferContext ctx = context();
    std::filesystem::path folder =
        options_.received_folder.empty() ? remote::received_folder() : options_.received_folder;
    transfers_.spawn([this, ctx, name, token, folder] {
      queue(remote::receive_file(ctx, name, token, folder));
    });
  }

  void send_file(const std::string& path, const std::string& token) override {
    remote::TransferContext ctx = context();
    transfers_.spawn([this, ctx, path, token] {
      if (auto message = remote::send_file(ctx, path, token)) queue(*message);
    });
  }

  void on_run_failed(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(callback_mu_);
    on_failed_ = std::move(fn);
  }

 private:
  remote::TransferContext context() const {
    return remote::TransferContext{base_url_, token_, machine_id_, closing_};
  }

  void queue(const Json& message) {
    std::lock_guard<std::mutex> lock(outbox_mu_);
    outbox_.push_back(dump(message));
  }

  std::optional<platform::Rect> geometry() const {
    std::lock_guard<std::mutex> lock(geometry_mu_);
    return geometry_;
  }

  // Sends what waits, oldest first; a message whose send fails goes back to the head.
  void drain(net::WebSocket& ws) {
    for (;;) {
      std::string message;
      {
        std::lock_guard<std::mutex> lock(outbox_mu_);
        if (outbox_.empty()) return;
        message = std::move(outbox_.front());
        outbox_.pop_front();
      }
      try {
        ws.send_text(message);
      } catch (const std::exception& e) {
        log()->warn("stream message not sent, kept for later: {}", e.what());
        std::lock_guard<std::mutex> lock(outbox_mu_);
        outbox_.push_front(std::move(message));
        return;
      }
    }
  }

  void run(base::CancellationToken stop) {
    std::string failure;
    std::shared_ptr<net::WebSocket> ws;
    try {
      net::WebSocketOptions wo;
      wo.open_timeout = options_.open_timeout;
      wo.ping_interval = options_.ping_interval;
      ws = net::WebSocket::connect(url_, wo);
      {
        std::lock_guard<std::mutex> lock(ws_mu_);
        ws_ = ws;
      }
      if (stop.cancelled()) ws->close();  // stop() came while connecting

      std::unique_ptr<platform::Screen> screen = platform::open_screen();
      remote::FrameMaker frames(*screen);
      int64_t announced = requested_;
      ws->send_text(dump(monitor_list(screen->monitors(), announced)));
      while (!stop.cancelled()) {
        int64_t requested = requested_;
        if (requested != announced) {
          ws->send_text(dump(monitor_list(screen->monitors(), requested)));
          announced = requested;
        }
        drain(*ws);
        remote::FrameMaker::Frame frame = frames.capture(requested);
        {
          std::lock_guard<std::mutex> lock(geometry_mu_);
          geometry_ = frame.monitor;
        }
        ws->send_binary(frame.jpeg);
        clock_.sleep_for(options_.frame_pause, stop);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (ws) ws->close();
    {
      std::lock_guard<std::mutex> lock(ws_mu_);
      ws_.reset();
    }
    // Only this run's stop() counts: a failure after it is the stop's own doing. (start()
    // joins this thread before it begins another run, so the mark cleared here is ours.)
    if (stop.cancelled()) return;
    running_ = false;
    if (failure.empty()) return;
    log()->warn("remote streamer stopped: {}", failure);
    std::function<void()> told;
    {
      std::lock_guard<std::mutex> lock(callback_mu_);
      told = on_failed_;
    }
    if (told) {
      try {
        told();
      } catch (const std::exception& e) {
        log()->warn("stream owner callback failed: {}", e.what());
      }
    }
  }

  const std::string url_;
  const std::string base_url_;
  const std::string token_;
  const std::string machine_id_;
  const StreamerOptions options_;
  base::Clock& clock_;

  std::atomic<int64_t> requested_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> control_{false};

  mutable std::mutex geometry_mu_;
  std::optional<platform::Rect> geometry_;

  std::mutex outbox_mu_;
  std::deque<std::string> outbox_;

  std::mutex run_mu_;
  std::thread thread_;
  base::CancellationToken run_stop_;
  std::mutex callback_mu_;
  std::function<void()> on_failed_;

  std::mutex ws_mu_;
  std::shared_ptr<net::WebSocket> ws_;

  remote::RemoteInput input_;
  base::CancellationToken closing_;
  base::ThreadSet transfers_;
};

}  // namespace

std::string stream_url(const std::string& base_url, const std::string& machine_id,
                       const std::string& token) {
  std::string url = base_url;
  if (url.rfind("https://", 0) == 0)
    url = "wss://" + url.substr(8);
  else if (url.rfind("http://", 0) == 0)
    url = "ws://" + url.substr(7);
  url = without_trailing_slashes(url);
  return url + "/v1/agents/stream?machine_id=" + net::url_escape(machine_id) +
         "&token=" + net::url_escape(token);
}

std::unique_ptr<RemoteStreamer> make_screen_streamer(const std::string& base_url,
                                                     const std::string& token,
                                                     const std::string& machine_id,
                                                     StreamerOptions options) {
  return std::make_unique<ScreenStreamer>(base_url, token, machine_id, std::move(options));
}

StreamerFactory default_streamer_factory() {
  return [](const std::string& base, const std::string& token, const std::string& machine) {
    return make_screen_streamer(base, token, machine);
  };
}

}  // namespace tavro_agent
