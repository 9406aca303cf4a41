#pragma once
// The controller against the reference backend in-process, with a recording window and a
// small registry of test tools.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "recording_window.h"
#include "server.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/web_app/api.h"

namespace tavro_agent::testing {

inline constexpr const char* kEmail = "ana@example.com";
inline constexpr const char* kPassword = "secreto";
inline constexpr const char* kMachine = "m-controller-test";

/// What the test tools saw, and a gate that holds the slow tool.
struct ToolLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool slow_started = false;
  bool release_slow = false;

  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(what);
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  /// Waits (20 s at most) until the slow tool runs; true when it does.
  bool wait_slow_started() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return slow_started; });
  }
  /// Lets the slow tool finish.
  void release_slow_tool() {
    std::lock_guard<std::mutex> lock(mu);
    release_slow = true;
    cv.notify_all();
  }
};
ToolLog& tool_log();

/// echo_tool(text), delete_path(path) [asks], execute_shell_command(command) [asks],
/// slow_tool() that waits for the gate.
tools::Registry& test_registry();

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// The controller with `identity` as the stored record, attached and started.
  web_app::Api& start(Identity identity, web_app::ApiDeps extra = {});
  /// Started with a token that the backend accepts, up to the greeting.
  web_app::Api& start_signed_in(bool auto_mode = false, web_app::ApiDeps extra = {});
  std::string fresh_token();

  /// Scripts the next turn, sends `text` and returns at once.
  void turn(web_app::Api& api, base::Json events, const std::string& text = "hola");
  base::Json tool_results() { return server->posted()["tool_results"]; }
  /// Waits until the backend holds `n` tool results.
  base::Json wait_tool_results(size_t n);
  /// Polls `pred` until it holds (20 s at most).
  static bool eventually(const std::function<bool()>& pred);
  /// Waits for the last turn to reach `status`.
  bool wait_turn_status(const std::string& status);

  std::unique_ptr<radaduv::devserver::DevServer> server;
  RecordingWindow window;
  std::vector<Identity> saved;
  std::mutex saved_mu;
  /// Saving the identity fails as with an unwritable folder.
  std::atomic<bool> fail_save{false};
  std::unique_ptr<web_app::Api> api;
};

}  // namespace tavro_agent::testing
