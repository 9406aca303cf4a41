// The agent's own overhead per tool call. The reference backend streams no-op tool calls to
// the controller; each call's cycle (the backend sends the event, the controller looks the
// tool up, runs it on a worker and posts its result, the backend sends the next event) is
// timed at the tool, and set against a bare loopback POST of the same result payload to the
// same backend, measured in the same run.
//
//   controller_overhead [calls]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "server.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/tools/tool.h"
#include "tavro_agent/web_app/api.h"

using namespace tavro_agent;
using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_mu;
std::vector<Clock::time_point> g_starts;
// A result a little over 1 KiB, so that an "Expect: 100-continue" stall would show.
const std::string kFiller(1500, 'x');

Json noop_tool() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_starts.push_back(Clock::now());
  }
  return Json{{"success", true}, {"data", kFiller}};
}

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

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

std::vector<double> turn_cycles(web_app::Api& api, IdleWindow& window,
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
    std::lock_guard<std::mutex> lock(g_mu);
    g_starts.clear();
  }
  int idle_before = window.idle_count();
  server.script_next_turn(Json{{"events", events}});
  api.send("bench");
  window.wait_idle(idle_before + 1);
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<double> out;
  for (size_t i = 1; i < g_starts.size(); ++i)
    out.push_back(std::chrono::duration<double, std::micro>(g_starts[i] - g_starts[i - 1]).count());
  return out;
}

std::vector<double> bare_posts(const std::string& url, const std::string& token, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    Json payload = Json::object();
    payload["tool_call_id"] = "floor-" + std::to_string(i);
    payload["success"] = true;
    payload["result"] = Json{{"success", true}, {"data", kFiller}};
    payload["approved_by_user"] = true;
    net::Request req;
    req.method = "POST";
    req.url = url + "/v1/chat/tool_result";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    req.body = payload.dump();
    req.timeout = std::chrono::seconds(30);
    auto t0 = Clock::now();
    net::Response r = net::request(req);
    auto t1 = Clock::now();
    if (r.status != 200) {
      std::fprintf(stderr, "floor POST answered %ld\n", r.status);
      std::exit(2);
    }
    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  // As in the desktop process, the controller's log lines go to a file.
  base::init_logging(std::filesystem::temp_directory_path() / "controller_overhead.log");

  radaduv::devserver::ServerOptions opts;
  opts.port = 0;
  opts.users = {{"bench@example.com", "bench"}};
  radaduv::devserver::DevServer server(opts);
  server.start();
  const std::string token =
      BackendClient(server.url()).agent_login("bench@example.com", "bench")["access_token"];

  tools::Registry registry(
      {tools::ToolGroup{"bench",
                        [](base::Os) {
                          return std::vector<tools::ToolRow>{
                              tools::tool_row("noop_tool", false, "No hace nada", noop_tool, {})};
                        }}},
      base::Os::Linux);

  IdleWindow window;
  web_app::ApiDeps deps;
  deps.backend_url = server.url();
  deps.load_identity = [&] {
    Identity id;
    id.machine_id = "bench-machine";
    id.jwt_token = token;
    id.user_email = "bench@example.com";
    return id;
  };
  deps.save_identity = [](const Identity&) {};
  deps.collect_inventory = [](const std::string& mid) {
    return Json{{"machine_id", mid}, {"hostname", "bench"}, {"os", "Linux"}, {"cpu", "x"},
                {"ram_gb", 1.0}, {"disks", Json::array()}};
  };
  deps.registry = &registry;
  web_app::Api api(deps);
  api.attach(&window);
  api.start_loop();
  window.wait_bubble();

  turn_cycles(api, window, server, 30);  // warm-up
  bare_posts(server.url(), token, 30);

  // Floor measured on both sides of the turn so that drift shows in neither alone.
  std::vector<double> floor = bare_posts(server.url(), token, calls / 2);
  std::vector<double> cycles = turn_cycles(api, window, server, calls);
  std::vector<double> floor2 = bare_posts(server.url(), token, calls - calls / 2);
  floor.insert(floor.end(), floor2.begin(), floor2.end());

  Stats f = stats(floor), c = stats(cycles);
  std::printf("tool calls: %zu cycles, floor: %zu bare POSTs\n", cycles.size(), floor.size());
  std::printf("%-22s %10s %10s %10s\n", "", "median us", "p99 us", "max us");
  std::printf("%-22s %10.0f %10.0f %10.0f\n", "bare loopback POST", f.median_us, f.p99_us, f.max_us);
  std::printf("%-22s %10.0f %10.0f %10.0f\n", "tool call cycle", c.median_us, c.p99_us, c.max_us);
  const double r_median = c.median_us / f.median_us;
  const double r_p99 = c.p99_us / f.median_us;
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("median / floor median: %.2fx (goal <= 2x: %s)\n", r_median, verdict(r_median <= 2.0));
  std::printf("p99 / floor median:    %.2fx (goal <= 5x: %s)\n", r_p99, verdict(r_p99 <= 5.0));
  std::printf("p99 / floor p99:       %.2fx (the floor's own tail, for a loaded machine)\n",
              c.p99_us / f.p99_us);
  std::printf("slowest call: %.1f ms (goal <= 30 ms: %s)\n", c.max_us / 1000.0,
              verdict(c.max_us <= 30000.0));
  std::fflush(stdout);
  std::_Exit(0);  // the controller's threads are not torn down, as in the desktop process
}
