// Until the screen streamer exists in this build, stream events only leave a log line.

#include "tavro_agent/remote_stream.h"

#include "tavro_agent/base/logging.h"

namespace tavro_agent {

namespace {

class UnavailableStreamer : public RemoteStreamer {
 public:
  void start() override { say(); }
  void stop() override {}
  bool is_active() const override { return false; }
  void set_monitor(const base::Json&) override { say(); }
  void set_control_enabled(bool) override { say(); }
  void handle_input(const base::Json&) override { say(); }
  void set_remote_clipboard(const std::string&) override { say(); }
  void send_clipboard() override { say(); }
  void receive_file(const std::string&, const std::string&) override { say(); }
  void send_file(const std::string&, const std::string&) override { say(); }

 private:
  void say() {
    // Once per streamer: an operator's burst of input events would flood the log.
    if (said_) return;
    said_ = true;
    base::logger("presence")->warn("remote streamer not available");
  }
  bool said_ = false;
};

}  // namespace

StreamerFactory default_streamer_factory() {
  return [](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<UnavailableStreamer>();
  };
}

}  // namespace tavro_agent
