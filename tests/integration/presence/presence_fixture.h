#pragma once
// What the presence tests share: a registry of recording tools, a recording streamer, and
// callbacks that record what the channel asked.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/presence_client.h"
#include "tavro_agent/remote_stream.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::testing {

using base::Json;

/// Everything the test tools did, and a gate that holds "gate_tool" until released.
struct ToolCalls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  int gate_waiting = 0;
  bool gate_open = false;

  void record(const std::string& call);
  std::vector<std::string> all();
  void reset();
  void open_gate();
  /// Waits until `n` gate_tool calls are held.
  bool wait_gate(int n);
};
ToolCalls& tool_calls();

/// echo_tool(text) and no_args_tool() unflagged; flagged_tool(path) flagged in the registry;
/// boom_tool raises; gate_tool waits for the gate.
tools::Registry& presence_registry();

/// Records every streamer call as one line.
class RecordingStreamer : public RemoteStreamer {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void()> run_failed;  ///< what the channel gave on_run_failed
    std::vector<std::string> all() {
      std::lock_guard<std::mutex> l(mu);
      return lines;
    }
  };
  explicit RecordingStreamer(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void start() override { add("start"); }
  void stop() override { add("stop"); }
  bool is_active() const override { return false; }
  void set_monitor(const Json& m) override { add("set_monitor " + m.dump()); }
  void set_control_enabled(bool on) override { add(std::string("control ") + (on ? "on" : "off")); }
  void handle_input(const Json& e) override { add("input " + e.dump()); }
  void set_remote_clipboard(const std::string& t) override { add("clipboard_set " + t); }
  void send_clipboard() override { add("clipboard_get"); }
  void receive_file(const std::string& n, const std::string& t) override {
    add("recv_file " + n + " " + t);
  }
  void send_file(const std::string& p, const std::string& t) override {
    add("send_file " + p + " " + t);
  }
  void on_run_failed(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(log_->mu);
    log_->run_failed = std::move(fn);
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> l(log_->mu);
    log_->lines.push_back(line);
  }
  std::shared_ptr<Log> log_;
};

/// The owner's side: what the channel asked, and the cards it may answer.
struct Owner {
  std::mutex mu;
  std::vector<std::string> asked;  ///< "tool_name|description|args"
  std::vector<std::shared_ptr<base::OneShot<bool>>> cards;
  std::vector<std::string> notices;
  std::vector<std::string> sessions;  ///< "true"/"false" and streamer lines interleaved
  std::vector<std::string> approvals;  ///< "operator|session"
  int abandoned = 0;
  /// The approval callback's answer; it blocks until `release_approvals`.
  bool approve = true;
  bool hold_approvals = false;
  std::condition_variable cv;

  PresenceConfirm confirm();
  PresenceNotify notify();
  PresenceSession session(std::shared_ptr<RecordingStreamer::Log> streamer_log = nullptr);
  PresenceApproval approval();
  void release_approvals();
  /// Waits until `n` cards are open; returns the n-th (1-based).
  std::shared_ptr<base::OneShot<bool>> card(size_t n);
  size_t approvals_asked();
};

/// Waits (real time) until `pred` holds.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tavro_agent::testing
