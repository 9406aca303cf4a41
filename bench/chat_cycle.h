#pragma once
// The chat's tool-call cycle, the baseline of the dispatch benchmarks: the reference backend
// streams no-op tool calls in one turn to a real controller, and the time between two tool
// starts is one cycle (the backend sends the event, the controller looks the tool up, runs it
// on a worker and posts its result, the backend sends the next event).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/tools/tool.h"
#include "tavro_agent/web_app/api.h"

namespace bench {

using tavro_agent::base::Json;
using Clock = std::chrono::steady_clock;
namespace web_app = tavro_agent::web_app;
namespace tools = tavro_agent::tools;

namespace chat_detail {
inline std::mutex g_mu;
inline std::vector<Clock::time_point> g_starts;
// A result a little over 1 KiB, so that an "Expect: 100-continue" stall would show.
inline const std::string kFiller(1500, 'x');

inline Json noop_tool() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_starts.push_back(Clock::now());
  }
  return Json{{"success", true}, {"data", kFiller}};
}

}  // namespace chat_detail

using chat_detail::kFiller;

/// Counts turn ends (the controller's final empty busy label) and greetings.
class IdleWindow : public web_app::Window {
 public:
  void evaluate_js(const std::string& script) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (script.find("\"type\": \"bubble\"") != std::string::npos) ++bubbles_;
    if (script.find("\"type\": \"busy\", \"label\": \"\"") != std::string::npos) ++idle_;
    cv_.notify_all();
  }
  void wait_bubble() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return bubbles_ > 0; });
  }
  int idle_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_;
  }
  void wait_idle(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return idle_ >= n; });
  }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  void close() override {}
  std::vector<std::filesystem::path> open_file_dialog() override { return {}; }
  bool open_window(const std::string&, const std::string&, int, int, bool) override { return false; }
  bool open_in_browser(const std::string&) override { return false; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int bubbles_ = 0;
  int idle_ = 0;
};

struct Stats {
  double median_us, p99_us, max_us;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

inline std::vector<double> turn_cycles(web_app::Api& api, IdleWindow& window,
                                       radaduv::devserver::DevServer& server, int calls) {
  Json events = Json::array();
  for (int i = 0; i < calls; ++i) {
    Json c = Json::object();
    c["type"] = "tool_call";
    c["tool_call_id"] = "bench-" + std::to_string(i) + "-" + std::to_string(std::rand());
    c["tool_name"] = "noop_tool";
    c["args"] = Json::object();
    c["requires_confirm"] = false;
    events.push_back(c);
  }
  events.push_back(Json{{"type", "done"}});
  {
    std::lock_guard<std::mutex> lock(chat_detail::g_mu);
    chat_detail::g_starts.clear();
  }
  int idle_before = window.idle_count();
  server.script_next_turn(Json{{"events", events}});
  api.send("bench");
  window.wait_idle(idle_before + 1);
  std::lock_guard<std::mutex> lock(chat_detail::g_mu);
  std::vector<double> out;
  for (size_t i = 1; i < chat_detail::g_starts.size(); ++i)
    out.push_back(std::chrono::duration<double, std::micro>(chat_detail::g_starts[i] - chat_detail::g_starts[i - 1]).count());
  return out;
}

/// A controller signed in to `server` with one no-op tool, ready for turns. Programs end with
/// std::_Exit, as the desktop process does, so its threads are never torn down.
class ChatCycle {
 public:
  ChatCycle(radaduv::devserver::DevServer& server, const std::string& token)
      : server_(server),
        registry_({tools::ToolGroup{"bench",
                                    [](tavro_agent::base::Os) {
                                      return std::vector<tools::ToolRow>{tools::tool_row(
                                          "noop_tool", false, "No hace nada",
                                          chat_detail::noop_tool, {})};
                                    }}},
                  tavro_agent::base::Os::Linux) {
    web_app::ApiDeps deps;
    deps.backend_url = server.url();
    deps.load_identity = [token] {
      tavro_agent::Identity id;
      id.machine_id = "bench-machine";
      id.jwt_token = token;
      id.user_email = "bench@example.com";
      return id;
    };
    deps.save_identity = [](const tavro_agent::Identity&) {};
    deps.collect_inventory = [](const std::string& mid) {
      return Json{{"machine_id", mid}, {"hostname", "bench"}, {"os", "Linux"}, {"cpu", "x"},
                  {"ram_gb", 1.0}, {"disks", Json::array()}};
    };
    deps.registry = &registry_;
    api_ = std::make_unique<web_app::Api>(deps);
    api_->attach(&window_);
    api_->start_loop();
    window_.wait_bubble();
  }
  /// The cycles of one turn of `calls` tool calls (calls - 1 figures).
  std::vector<double> cycles(int calls) { return turn_cycles(*api_, window_, server_, calls); }

 private:
  radaduv::devserver::DevServer& server_;
  tools::Registry registry_;
  IdleWindow window_;
  std::unique_ptr<web_app::Api> api_;
};

}  // namespace bench
