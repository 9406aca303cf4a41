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

#include "chat_cycle.h"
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

std::vector<double> bare_posts(const std::string& url, const std::string& token, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    Json payload = Json::object();
    payload["tool_call_id"] = "floor-" + std::to_string(i);
    payload["success"] = true;
    payload["result"] = Json{{"success", true}, {"data", bench::kFiller}};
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

  bench::ChatCycle chat(server, token);
  chat.cycles(30);  // warm-up
  bare_posts(server.url(), token, 30);

  // Floor measured on both sides of the turn so that drift shows in neither alone.
  std::vector<double> floor = bare_posts(server.url(), token, calls / 2);
  std::vector<double> cycles = chat.cycles(calls);
  std::vector<double> floor2 = bare_posts(server.url(), token, calls - calls / 2);
  floor.insert(floor.end(), floor2.begin(), floor2.end());

  bench::Stats f = bench::stats(floor), c = bench::stats(cycles);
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
