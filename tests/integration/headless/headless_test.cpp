// The headless agent with its production parts (backend client, presence channel, metrics
// reporter, the process's tool registry) against the reference backend, signed in with a
// device token the backend issued for the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "server.h"
#include "support/temp_dir.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/headless.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/monitor.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace dev = radaduv::devserver;

// Polls every 20 ms until the predicate holds or the limit passes, then checks it once more so a
// late success still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class HeadlessOnline : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<dev::DevServer> server;
  uint16_t port = 0;
  const std::string machine = "m-headless-1";
  std::string device_token;

  // `port` starts at 0, so the first start takes a free port; it is kept afterwards, so a restart
  // reuses the same port and the same database file.
  void start_server() {
    dev::ServerOptions o;
    o.port = port;
    o.db = (dir / "backend.db").string();
    o.users = {{"ana@example.com", "secreto-1"}};
    o.control = true;
    o.ping_interval = 200ms;
    server = std::make_unique<dev::DevServer>(o);
    server->start();
    port = server->port();
  }

  void SetUp() override {
    // Logging goes to a file in the temp dir, and TearDown prints that file when a test fails.
    ASSERT_TRUE(base::try_init_logging(dir / "service.log"));
    start_server();
    // What the window does when the user turns unattended access on.
    BackendClient user(server->url());
    user.agent_login("ana@example.com", "secreto-1");
    user.register_machine(Json{{"machine_id", machine}, {"hostname", "pc-1"}});
    net::Request r;
    r.method = "POST";
    r.url = server->url() + "/v1/agents/unattended_token";
    r.headers = {{"Authorization", "Bearer " + *user.token()},
                 {"Content-Type", "application/json"}};
    r.body = Json{{"machine_id", machine}}.dump();
    r.timeout = 10s;
    net::Response resp = net::request(r);
    ASSERT_EQ(resp.status, 200) << resp.body;
    device_token = Json::parse(resp.body)["access_token"].get<std::string>();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << testing::read_bytes(dir / "service.log");
  }

  /// Writes the machine-wide file as the window's switch does.
  void provision(bool auto_mode) {
    provision_machine_identity(machine, device_token, "ana@example.com", auto_mode);
  }

  // Runs the agent on its own thread from construction; the destructor stops and joins it, so
  // leaving scope ends the agent. `agent` is declared before `thread`, so it is built before the
  // thread uses it.
  struct Running {
    HeadlessAgent agent;
    std::thread thread;
    explicit Running(HeadlessDeps d) : agent(std::nullopt, std::move(d)) {
      thread = std::thread([this] { agent.run(); });
    }
    ~Running() {
      agent.stop();
      thread.join();
    }
  };

  HeadlessDeps deps() {
    HeadlessDeps d;
    d.backend_url = server->url();
    return d;
  }

  bool listening() {
    // True once the backend counts at least one presence listener for the machine.
    return eventually([&] { return server->listeners().value(machine, 0) >= 1; });
  }

  Json answer_to(const std::string& command_id) {
    Json found;
    // Searches the posted agent_results for the command id; when none appears within the default
    // 20 s, the null Json is returned.
    eventually([&] {
      const Json posted = server->posted();
      for (const auto& r : posted["agent_results"]) {
        if (r.value("command_id", Json()) == command_id) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// Builds a read_file call, and `confirm` sets its requires_confirm flag.
Json tool_call(const std::string& id, const std::string& path, bool confirm) {
  return Json{{"type", "tool_call"},
              {"command_id", id},
              {"tool_name", "read_file"},
              {"args", {{"path", path}}},
              {"requires_confirm", confirm}};
}

TEST_F(HeadlessOnline, OperatorsReachTheMachineAsItsAutomaticModeAllows) {
  const std::string file = (dir / "nota.txt").string();
  testing::write_bytes(file, "hola desde el equipo\n");
  for (bool auto_mode : {false, true}) {
    SCOPED_TRACE(auto_mode);
    const std::string tag = auto_mode ? "on-" : "off-";
    // The previous round's listener is gone before this round's agent listens.
    ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) == 0; }));
    provision(auto_mode);
    Running run(deps());
    ASSERT_TRUE(listening());

    ASSERT_TRUE(server->push_presence(machine, tool_call(tag + "plain", file, false)));
    Json plain = answer_to(tag + "plain");
    EXPECT_NE(plain.dump().find("hola desde el equipo"), std::string::npos) << plain;

    ASSERT_TRUE(server->push_presence(machine, tool_call(tag + "flagged", file, true)));
    Json flagged = answer_to(tag + "flagged");
    ASSERT_FALSE(flagged.is_null());
    // A call flagged for confirmation runs only when automatic mode is on; otherwise the agent
    // answers user_declined.
    if (auto_mode) {
      EXPECT_NE(flagged.dump().find("hola desde el equipo"), std::string::npos) << flagged;
    } else {
      EXPECT_NE(flagged.dump().find("user_declined"), std::string::npos) << flagged;
    }

    ASSERT_TRUE(server->push_presence(machine, Json{{"type", "approval_request"},
                                                    {"session_id", tag + "s1"},
                                                    {"operator", "soporte@example.com"}}));
    ASSERT_TRUE(eventually([&] {
      const Json posted = server->posted();
      for (const auto& a : posted["approvals"])
        if (a.value("session_id", Json()) == tag + "s1") return true;
      return false;
    }));
    // In both modes the operator's approval request is answered with approved false.
    const Json posted = server->posted();
    for (const auto& a : posted["approvals"]) {
      if (a.value("session_id", Json()) == tag + "s1") {
        EXPECT_EQ(a["approved"], false) << a;
      }
    }
  }
  // The log must record the confirmation decision from each round and must never contain the
  // device token.
  const std::string log = testing::read_bytes(dir / "service.log");
  EXPECT_NE(log.find("unattended confirm tool=read_file auto_mode=False -> False"),
            std::string::npos);
  EXPECT_NE(log.find("unattended confirm tool=read_file auto_mode=True -> True"),
            std::string::npos);
  EXPECT_EQ(log.find(device_token), std::string::npos);
}

// A metrics reporter that posts every second, so the test sees posts on both sides of the
// outage without waiting out the reporter's minute.
class FastMetrics : public HeadlessComponent {
 public:
  FastMetrics(const std::string& url, const std::string& token, const std::string& mid)
      : reporter_(url, token, mid) {}
  // Stops and joins here so the thread never outlives the reporter it uses.
  ~FastMetrics() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() override {
    thread_ = std::thread([this] {
      while (!stop_.wait_for(1s)) reporter_.post_once();
    });
  }
  void stop() override { stop_.cancel(); }

 private:
  MetricsReporter reporter_;
  base::CancellationToken stop_;
  std::thread thread_;
};

TEST_F(HeadlessOnline, SurvivesTheBackendGoingAwayForTwentySeconds) {
  HeadlessDeps d = deps();
  d.make_metrics = [](const std::string& url, const std::string& token, const std::string& mid) {
    return std::make_unique<FastMetrics>(url, token, mid);
  };
  provision(false);
  Running run(std::move(d));
  ASSERT_TRUE(listening());
  // At least one metrics post must reach the backend before the outage, so the later post is known
  // to follow a reconnect.
  ASSERT_GE(server->wait_posted("metrics", 1, 10s), 1);

  server->stop();
  server.reset();
  // The backend stays down for 20 s while the agent keeps running.
  std::this_thread::sleep_for(20s);
  start_server();  // the same port and database

  // Reconnected within the channel's back-off (at most 60 s), and posting again.
  ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) >= 1; }, 65s));
  // Counts the posts stored so far, then waits for at least one more.
  const auto before = server->posted()["metrics"].size();
  EXPECT_GE(server->wait_posted("metrics", static_cast<int64_t>(before) + 1, 10s),
            static_cast<int64_t>(before) + 1);
  // The file does not exist; any answer shows that commands reach the agent again.
  ASSERT_TRUE(server->push_presence(machine, tool_call("after", (dir / "x").string(), false)));
  EXPECT_FALSE(answer_to("after").is_null());
}

}  // namespace
}  // namespace tavro_agent
