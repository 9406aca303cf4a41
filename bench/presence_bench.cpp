// The presence channel's cost, each figure against a baseline of the same run:
//  - idle: a connected channel through keep-alives, CPU time and voluntary context switches of
//    its threads against `curl -sN` on the same listen address for as long;
//  - down: the backend unreachable for as long, the connection attempts and their times;
//  - memory: resident memory after many reconnects and events against after the first ones;
//  - dispatch: event queued -> result stored, against the chat's tool-call cycle.
//
//   presence_bench [idle_seconds=300] [calls=400] [reconnects=1000] [events_per_connection=100]
//                  [phases=dispatch,memory,idle,down]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_program.h"
#include "chat_cycle.h"
#include "server.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/presence_client.h"
#include "tavro_agent/remote_stream.h"

using namespace tavro_agent;
using namespace std::chrono_literals;
using base::Json;
using bench::BackendProgram;
using bench::Usage;
using bench::rss_kb;
using bench::sum;
using bench::tasks_of;
using bench::usage_of;
namespace fs = std::filesystem;

namespace {

// Streamer that does nothing: every override is empty and is_active reports false, so the
// channel's streaming commands cost no screen work in these measurements.
class NullStreamer : public RemoteStreamer {
 public:
  void start() override {}
  void stop() override {}
  bool is_active() const override { return false; }
  void set_monitor(const Json&) override {}
  void set_control_enabled(bool) override {}
  void handle_input(const Json&) override {}
  void set_remote_clipboard(const std::string&) override {}
  void send_clipboard() override {}
  void receive_file(const std::string&, const std::string&) override {}
  void send_file(const std::string&, const std::string&) override {}
};

// Answer carrying bench::kFiller as data, so each dispatched call posts a result with a payload.
Json noop_tool() { return Json{{"success", true}, {"data", bench::kFiller}}; }
// Smallest success answer, used where only the round trip matters and result size should stay
// small.
Json tiny_tool() { return Json{{"success", true}}; }

tools::Registry& registry() {
  // Built once on the first call and shared by every phase; both tools are declared for Linux
  // only.
  static tools::Registry r(
      {tools::ToolGroup{"bench",
                        [](base::Os) {
                          return std::vector<tools::ToolRow>{
                              tools::tool_row("noop_tool", false, "No hace nada", noop_tool, {}),
                              tools::tool_row("tiny_tool", false, "Casi nada", tiny_tool, {})};
                        }}},
      base::Os::Linux);
  return r;
}

// Dependencies for a PresenceClient: the shared registry, the given clock and a factory that
// always yields a NullStreamer.
PresenceDeps deps(base::Clock* clock = nullptr) {
  PresenceDeps d;
  d.registry = &registry();
  d.clock = clock;
  d.make_streamer = [](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<NullStreamer>();
  };
  return d;
}

// Handshakes and registers `machine` with the backend, then returns the same id so callers can
// keep it.
std::string register_machine(const std::string& url, const std::string& token,
                             const std::string& machine) {
  BackendClient c(url, token);
  c.handshake(machine);
  c.register_machine({{"machine_id", machine}, {"hostname", "bench"}, {"os", "Linux"}});
  return machine;
}

// Polls every 5 ms for up to 2000 rounds, about 10 s, until the server reports exactly `n`
// listeners for `machine`; false on timeout.
bool wait_listeners(radaduv::devserver::DevServer& server, const std::string& machine, int n) {
  for (int i = 0; i < 2000; ++i) {
    if (server.listeners().value(machine, 0) == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

// ---- idle -------------------------------------------------------------------------------

void idle_phase(BackendProgram& server, const std::string& token, int seconds) {
  const std::string m1 = register_machine(server.url(), token, "bench-idle-agent");
  const std::string m2 = register_machine(server.url(), token, "bench-idle-curl");
  // Task ids present before start, so the set difference below keeps only the threads the client
  // creates.
  const auto before = tasks_of("/proc/self");
  PresenceClient client(server.url(), token, m1, {}, {}, {}, {}, deps());
  client.start();
  // A missing listener is only reported; the phase still runs and its figures then measure a
  // disconnected channel.
  if (!server.wait_listeners(m1, 1)) std::printf("idle: the channel did not connect\n");
  std::set<std::string> mine;
  for (auto& t : tasks_of("/proc/self"))
    if (!before.count(t)) mine.insert(t);

  // The child swaps itself for curl with standard output on /dev/null; if exec fails it leaves
  // with 127.
  pid_t curl = fork();
  if (curl == 0) {
    const std::string url = server.url() + "/v1/agents/listen?machine_id=" + m2;
    const std::string auth = "Authorization: Bearer " + token;
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("curl", "curl", "-sN", "-H", auth.c_str(), url.c_str(), (char*)nullptr);
    _exit(127);
  }
  if (!server.wait_listeners(m2, 1)) std::printf("idle: curl did not connect\n");
  const std::string curl_proc = "/proc/" + std::to_string(curl);

  // CPU time and voluntary switches are read before and after the same sleep, so each figure is a
  // difference over the same interval.
  const Usage a0 = sum("/proc/self", mine), c0 = usage_of(curl_proc);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage a1 = sum("/proc/self", mine), c1 = usage_of(curl_proc);
  // SIGKILL then waitpid reaps curl so no zombie remains before the client is stopped.
  kill(curl, SIGKILL);
  waitpid(curl, nullptr, 0);
  client.stop();
  client.join(10s);

  const double a_cpu = a1.cpu_s - a0.cpu_s, c_cpu = c1.cpu_s - c0.cpu_s;
  const long long a_sw = a1.voluntary - a0.voluntary, c_sw = c1.voluntary - c0.voluntary;
  // A clock tick is the resolution: a baseline of zero ticks is read as one.
  const double tick = 1.0 / sysconf(_SC_CLK_TCK);
  const double cpu_ratio = a_cpu / std::max(c_cpu, tick);
  // A baseline with no voluntary switches is read as one, so the ratio stays finite.
  const double sw_ratio = double(a_sw) / double(std::max<long long>(c_sw, 1));
  std::printf("idle %d s, keep-alive every %.0f s (%zu channel threads):\n", seconds,
              15.0, mine.size());
  std::printf("  channel: %.2f s CPU, %lld voluntary switches\n", a_cpu, a_sw);
  std::printf("  curl -sN: %.2f s CPU, %lld voluntary switches\n", c_cpu, c_sw);
  std::printf("  CPU ratio %.2fx (goal <= 1.5x: %s), wake-up ratio %.2fx (goal <= 2x: %s)\n",
              cpu_ratio, verdict(cpu_ratio <= 1.5 || a_cpu <= tick), sw_ratio,
              verdict(sw_ratio <= 2.0));
}

// ---- backend down -----------------------------------------------------------------------

// The steady clock, with the moment and length of every sleep recorded: each sleep follows a
// failed attempt.
class RecordingClock : public base::Clock {
 public:
  TimePoint now() const override { return base::Clock::steady().now(); }
  // Records the elapsed time since construction at the moment each sleep begins, then sleeps on
  // the steady clock, so cancellation through `wake` still works.
  bool sleep_until(TimePoint deadline, const base::CancellationToken& wake) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      attempts_.push_back(std::chrono::duration<double>(now() - start_).count());
    }
    return base::Clock::steady().sleep_until(deadline, wake);
  }
  // Returns a copy under the lock, since the channel's thread may still be appending.
  std::vector<double> attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }

 private:
  // Reference point for every recorded time: construction of the clock, just before the client
  // starts.
  const TimePoint start_ = base::Clock::steady().now();
  std::mutex mu_;
  std::vector<double> attempts_;
};

void down_phase(int seconds) {
  // A port nobody listens on: bound, read, closed.
  radaduv::devserver::ServerOptions o;
  // Port 0 lets the server choose a free port; stopping it right after leaves a URL on which
  // connections fail.
  o.port = 0;
  auto gone = std::make_unique<radaduv::devserver::DevServer>(o);
  gone->start();
  const std::string url = gone->url();
  gone->stop();
  gone.reset();

  RecordingClock clock;
  const auto before = tasks_of("/proc/self");
  // The token is arbitrary, as no server answers on this URL.
  PresenceClient client(url, "t", "bench-down", {}, {}, {}, {}, deps(&clock));
  client.start();
  // Lets the client's threads start before they are collected into `mine`.
  std::this_thread::sleep_for(100ms);
  std::set<std::string> mine;
  for (auto& t : tasks_of("/proc/self"))
    if (!before.count(t)) mine.insert(t);
  const Usage u0 = sum("/proc/self", mine);
  std::this_thread::sleep_for(std::chrono::seconds(seconds) - 100ms);
  const Usage u1 = sum("/proc/self", mine);
  client.stop();
  client.join(10s);
  std::vector<double> due;
  // Expected sleep starts: back-off starting at 2 s, doubling, capped at 60 s. For 300 s this
  // gives 0, 2, 6, 14, 30, 62, 122, 182 and 242, nine entries.
  for (double t = 0, b = 2; t < seconds; t += b, b = std::min(b * 2, 60.0)) due.push_back(t);
  const std::vector<double> got = clock.attempts();
  double worst = 0;
  // Only the common prefix is compared; a count mismatch is caught by the size check in the
  // verdict.
  for (size_t i = 0; i < std::min(due.size(), got.size()); ++i)
    worst = std::max(worst, std::abs(got[i] - due[i]));
  std::printf("backend down %d s: %zu attempts (due: %zu), %.2f s CPU, %lld voluntary switches\n",
              seconds, got.size(), due.size(), u1.cpu_s - u0.cpu_s, u1.voluntary - u0.voluntary);
  std::printf("  attempts at");
  for (double t : got) std::printf(" %.1f", t);
  std::printf(" s\n  due at     ");
  for (double t : due) std::printf(" %.0f", t);
  std::printf(" s\n  schedule %s (largest gap to it %.2f s)\n",
              verdict(got.size() == due.size() && worst < 1.0), worst);
}

// ---- memory -----------------------------------------------------------------------------

void memory_phase(BackendProgram& server, const std::string& token, int reconnects,
                  int per_connection) {
  const std::string m = register_machine(server.url(), token, "bench-memory");
  // A manual clock, so each back-off sleep lasts only until advance() is called.
  base::ManualClock clock;
  PresenceClient client(server.url(), token, m, {}, {}, {}, {}, deps(&clock));
  client.start();
  // Opens the console session that the marker polling below reads through.
  server.open_console(token);
  long first = 0;
  int events = 0;
  for (int r = 0; r < reconnects; ++r) {
    if (!server.wait_listeners(m, 1)) {
      std::printf("memory: no listener at reconnect %d\n", r);
      return;
    }
    // One control call carries the connection's events as raw stream bytes, so that the
    // driver's own requests stay few.
    std::string bytes;
    for (int e = 0; e < per_connection; ++e, ++events) {
      // The first event of each connection is a tool call; the rest are pointer moves whose ny
      // runs from 0 toward 1. With `per` at least 2 there is always one move.
      Json ev = e == 0 ? Json{{"type", "tool_call"},
                              {"command_id", "mem-" + std::to_string(r)},
                              {"tool_name", "tiny_tool"},
                              {"args", Json::object()}}
                       : Json{{"type", "input"}, {"kind", "move"}, {"nx", 0.5},
                              {"ny", double(e) / per_connection}};
      // Each event is framed as a server-sent-events record: a data line followed by a blank line.
      bytes += "data: " + ev.dump() + "\n\n";
    }
    server.control("POST", "/control/presence", {{"machine_id", m}, {"event", bytes}});
    // Events are applied in order on the channel's thread, so the answer to a marker call
    // sent last says that all of them were read. Its state is read through the console, whose
    // answer stays small however many results the backend holds.
    const std::string mark = "mark-" + std::to_string(r);
    server.control("POST", "/control/presence",
                   {{"machine_id", m},
                    {"event", {{"type", "tool_call"},
                               {"command_id", mark},
                               {"tool_name", "tiny_tool"},
                               {"args", Json::object()}}}});
    // Waits with no timeout; if the marker never reaches done, this loop does not end.
    while (server.console("/v1/console/commands/" + mark).value("state", "") != "done")
      std::this_thread::sleep_for(1ms);
    // Taken once, at the first reconnect where the total reaches 1000; with 100 events per
    // connection that is after the tenth.
    if (events >= 1000 && first == 0) first = rss_kb();
    // A dropped stream that lived no time is a failure: the channel sleeps its back-off,
    // which the manual clock ends at once.
    server.control("POST", "/control/presence/drop", {{"machine_id", m}});
    // Waits until the channel sleeps on the manual clock, which shows it saw the drop and entered
    // back-off.
    if (!clock.wait_for_sleepers(1)) {
      std::printf("memory: the channel did not notice the drop at reconnect %d\n", r);
      return;
    }
    // Ends that sleep at once, so the next round's listener wait sees the reconnect.
    clock.advance(60s);
  }
  const long last = rss_kb();
  client.stop();
  client.join(10s);
  // A `first` of 0, when fewer than 1000 events were sent, is read as 1 KiB so the division stays
  // defined.
  const double ratio = double(last) / double(std::max(first, 1L));
  std::printf("memory: %d reconnects, %d events: RSS %ld KiB after the first 1,000 events, "
              "%ld KiB at the end: %.3fx (goal <= 1.05x: %s)\n",
              reconnects, events, first, last, ratio, verdict(ratio <= 1.05));
}

// ---- dispatch ---------------------------------------------------------------------------

void dispatch_phase(radaduv::devserver::DevServer& server, const std::string& token, int calls) {
  const std::string m = register_machine(server.url(), token, "bench-dispatch");
  PresenceClient client(server.url(), token, m, {}, {}, {}, {}, deps());
  client.start();
  // The result is not checked; a channel that fails to connect shows up as waits on results that
  // time out.
  wait_listeners(server, m, 1);
  bench::ChatCycle chat(server, token);
  auto remote = [&](int n, int offset) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      // A zero timeout gives the count before the push; the wait after it asks for one more.
      const int64_t before = server.wait_posted("agent_result", 0, 0ms);
      const auto t0 = std::chrono::steady_clock::now();
      server.push_presence(m, Json{{"type", "tool_call"},
                                   {"command_id", "d-" + std::to_string(offset + i)},
                                   {"tool_name", "noop_tool"},
                                   {"args", Json::object()}});
      server.wait_posted("agent_result", before + 1, 30s);
      out.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
              .count());
    }
    return out;
  };
  // Warm-up ids are d-0 to d-29; the measured calls start at d-1000 so no id repeats.
  remote(30, 0);  // warm-up
  chat.cycles(30);
  // The baseline on both sides, so that drift shows in neither alone.
  std::vector<double> base = chat.cycles(calls / 2);
  std::vector<double> pres = remote(calls, 1000);
  std::vector<double> base2 = chat.cycles(calls - calls / 2);
  base.insert(base.end(), base2.begin(), base2.end());
  bench::Stats b = bench::stats(base), p = bench::stats(pres);
  std::printf("dispatch: %zu remote calls, %zu chat cycles\n", pres.size(), base.size());
  std::printf("  %-34s %10s %10s\n", "", "median us", "p99 us");
  std::printf("  %-34s %10.0f %10.0f\n", "chat tool-call cycle", b.median_us, b.p99_us);
  std::printf("  %-34s %10.0f %10.0f\n", "remote: event queued -> stored", p.median_us,
              p.p99_us);
  const double r = p.median_us / b.median_us;
  std::printf("  median ratio %.2fx (goal <= 1.5x: %s), p99 ratio %.2fx\n", r, verdict(r <= 1.5),
              p.p99_us / b.p99_us);
  client.stop();
  client.join(10s);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are clamped: at least 1 s idle, 10 calls, 20 reconnects and 2 events per connection.
  const int idle_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int calls = argc > 2 ? std::max(10, std::atoi(argv[2])) : 400;
  const int reconnects = argc > 3 ? std::max(20, std::atoi(argv[3])) : 1000;
  const int per = argc > 4 ? std::max(2, std::atoi(argv[4])) : 100;
  const std::string phases = argc > 5 ? argv[5] : "dispatch,memory,idle,down";
  // Phases are matched as substrings, so any argument containing a phase's name enables it.
  auto wanted = [&](const char* phase) { return phases.find(phase) != std::string::npos; };
  const fs::path log = fs::temp_directory_path() / "presence_bench.log";
  base::init_logging(log);
  std::printf("log: %s\n", log.c_str());

  radaduv::devserver::ServerOptions opts;
  opts.port = 0;
  opts.users = {{"bench@example.com", "bench"}};
  // Keep-alive interval for this in-process server, used by the dispatch phase.
  opts.ping_interval = 15s;
  radaduv::devserver::DevServer server(opts);
  server.start();
  const std::string token =
      BackendClient(server.url()).agent_login("bench@example.com", "bench")["access_token"];

  if (wanted("dispatch")) dispatch_phase(server, token, calls);
  std::fflush(stdout);
  if (wanted("memory") || wanted("idle")) {
    // The memory and idle phases run against a separate BackendProgram with its own login.
    BackendProgram program;
    const std::string ptoken =
        BackendClient(program.url()).agent_login("bench@example.com", "bench")["access_token"];
    if (wanted("memory")) memory_phase(program, ptoken, reconnects, per);
    std::fflush(stdout);
    if (wanted("idle")) idle_phase(program, ptoken, idle_s);
  }
  std::fflush(stdout);
  // The down phase lasts as long as the idle phase.
  if (wanted("down")) down_phase(idle_s);
  std::fflush(stdout);
  // _Exit skips destructors, atexit handlers and stdio flushing, hence the fflush calls before it.
  std::_Exit(0);
}
