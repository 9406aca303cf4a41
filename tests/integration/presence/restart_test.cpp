// The presence channel against the real backend program, killed and restarted again and
// again at random points: whatever was in flight may be lost, but every command sent after a
// restart is answered exactly once, the back-off follows its rule, and nothing leaks.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>

#include "presence_fixture.h"
#include "support/child_program.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class Backend {
 public:
  Backend(const fs::path& db, uint16_t port) : db_(db), port_(port) {}
  void start() {
    program_ = std::make_unique<ChildProgram>(
        (app_dir() / "radaduv-devserver").string(),
        std::vector<std::string>{"--port", std::to_string(port_), "--db", db_.string(),
                                 "--user", "ana@example.com:secreto-1", "--control",
                                 "--ping-interval", "0.2"});
    // The first line says where it listens; a port still held by the killed one is retried.
    ASSERT_NE(program_->line().find("listening on"), std::string::npos);
  }
  void kill() { program_->stop(SIGKILL); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  base::Json control(const std::string& method, const std::string& path,
                     const base::Json& body = nullptr) {
    net::Request r;
    r.method = method;
    r.url = url() + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers = {{"Content-Type", "application/json"}};
    }
    r.timeout = 10s;
    return base::Json::parse(net::request(r).body);
  }
  int listeners(const std::string& machine) {
    try {
      return control("GET", "/control/listeners").value(machine, 0);
    } catch (const std::exception&) {
      return 0;
    }
  }
  std::vector<base::Json> answers(const std::string& id) {
    std::vector<base::Json> out;
    const base::Json posted = control("GET", "/control/posted");
    for (auto& r : posted["agent_results"])
      if (r.value("command_id", base::Json()) == id) out.push_back(r);
    return out;
  }

 private:
  fs::path db_;
  uint16_t port_;
  std::unique_ptr<ChildProgram> program_;
};

base::Json call(const std::string& id, const std::string& tool, base::Json args,
                bool confirm = false) {
  return {{"type", "tool_call"},
          {"command_id", id},
          {"tool_name", tool},
          {"args", std::move(args)},
          {"requires_confirm", confirm}};
}

TEST(PresenceRestarts, EveryLaterCommandIsAnsweredOnceAcrossTwentyKills) {
  TempDir dir;
  Backend backend(dir.path() / "backend.db", free_loopback_port());
  backend.start();
  BackendClient client(backend.url());
  client.agent_login("ana@example.com", "secreto-1");
  const std::string machine = "m-restarts";
  client.handshake(machine);
  client.register_machine({{"machine_id", machine}, {"hostname", "equipo"}, {"os", "Linux"}});

  tool_calls().reset();
  Owner owner;
  // Sleeps end after a few real milliseconds, so a backend that is down is retried at a
  // modest pace while every sleep is still recorded at its full length.
  base::ManualClock clock;
  std::atomic<bool> pacing{true};
  std::thread pacer([&] {
    while (pacing) {
      if (clock.wait_for_sleepers(1, 50ms)) {
        std::this_thread::sleep_for(5ms);
        clock.advance(60s);
      }
    }
  });
  PresenceDeps deps;
  deps.registry = &presence_registry();
  deps.clock = &clock;
  auto slog = std::make_shared<RecordingStreamer::Log>();
  deps.make_streamer = [slog](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<RecordingStreamer>(slog);
  };
  auto presence = std::make_unique<PresenceClient>(backend.url(), *client.token(), machine,
                                                   owner.confirm(), owner.notify(),
                                                   owner.session(), owner.approval(), deps);
  presence->start();

  std::mt19937 rng(20261216);
  size_t fds = 0, threads = 0;
  size_t cards = 0;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(eventually([&] { return backend.listeners(machine) == 1; }));
    // A command sent now is answered once, whatever happened before.
    const std::string id = "r" + std::to_string(round);
    backend.control("POST", "/control/presence",
                    {{"machine_id", machine}, {"event", call(id, "echo_tool", {{"text", id}})}});
    ASSERT_TRUE(eventually([&] { return backend.answers(id).size() == 1; }));
    if (round == 2) {
      fds = entries("/proc/self/fd");
      threads = entries("/proc/self/task");
    }
    // The stream has lived: the next failure starts the back-off again.
    clock.advance(3s);
    const size_t sleeps_before = clock.sleeps().size();

    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
      case 0:  // idle
        break;
      case 1:  // a tool running; its answer may be lost with the backend
        backend.control("POST", "/control/presence",
                        {{"machine_id", machine},
                         {"event", call(id + "g", "gate_tool", {{"label", id}})}});
        ASSERT_TRUE(tool_calls().wait_gate(1));
        break;
      case 2:  // a card waiting for the user
        backend.control("POST", "/control/presence",
                        {{"machine_id", machine},
                         {"event", call(id + "c", "echo_tool", {{"text", id}}, true)}});
        ASSERT_TRUE(owner.card(++cards));
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    backend.kill();
    // While it is down the channel keeps trying; answers of what was in flight go nowhere.
    tool_calls().open_gate();
    if (cards) owner.card(cards)->set(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    backend.start();
    tool_calls().reset();
    ASSERT_TRUE(eventually([&] { return backend.listeners(machine) == 1; }));
    auto s = clock.sleeps();
    for (size_t i = sleeps_before; i < s.size(); ++i) {
      const auto expected = i == sleeps_before ? 2s : std::min<std::chrono::milliseconds>(s[i - 1] * 2, 60s);
      // A kill is a clean end of a stream that lived, or a broken one: either way the run of
      // sleeps starts at 2 s and doubles.
      EXPECT_EQ(s[i], expected) << "sleep " << i << " of " << s.size();
    }
  }
  EXPECT_LE(entries("/proc/self/fd"), fds + 2);
  EXPECT_LE(entries("/proc/self/task"), threads + 2);
  for (int round = 1; round <= 20; ++round)
    EXPECT_EQ(backend.answers("r" + std::to_string(round)).size(), 1u) << round;
  presence->stop();
  EXPECT_TRUE(presence->join(20s));
  pacing = false;
  pacer.join();
  backend.kill();
}

}  // namespace
}  // namespace tavro_agent::testing
