// The metrics reporter against the reference backend: what it posts is stored there.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/monitor.h"

namespace tavro_agent {
namespace {

using base::Json;

class MetricsBackend : public ::testing::Test {
 protected:
  // Port 0 lets the server choose its port; the token comes from a real agent login against it.
  void SetUp() override {
    radaduv::devserver::ServerOptions o;
    o.port = 0;
    o.users = {{"ana@example.com", "secreto-1"}};
    o.control = true;
    server = std::make_unique<radaduv::devserver::DevServer>(o);
    server->start();
    BackendClient client(server->url());
    client.agent_login("ana@example.com", "secreto-1");
    token = *client.token();
  }
  // Stops the backend after each test.
  void TearDown() override { server->stop(); }

  Json stored() { return server->posted()["metrics"]; }

  std::unique_ptr<radaduv::devserver::DevServer> server;
  std::string token;
};

TEST_F(MetricsBackend, OnePostIsStoredWithTheMachineId) {
  // The URL ends with a slash, and the test expects the post to be stored anyway.
  MetricsReporter reporter(server->url() + "/", token, "machine-abc");
  reporter.post_once();
  Json m = stored();
  ASSERT_EQ(m.size(), 1u) << server->posted().dump();
  const Json& rec = m[0];
  EXPECT_EQ(rec["machine_id"], "machine-abc");
  EXPECT_GE(rec["cpu_pct"].get<double>(), 0.0);
  EXPECT_LE(rec["cpu_pct"].get<double>(), 100.0);
  EXPECT_GT(rec["ram_pct"].get<double>(), 0.0);
  ASSERT_TRUE(rec["disks"].is_array());
  ASSERT_FALSE(rec["disks"].empty());
  // The first disk entry is expected to be the root mount.
  EXPECT_EQ(rec["disks"][0]["mount"], "/");
  EXPECT_GT(rec["uptime_s"].get<int64_t>(), 0);
  // The reporter is expected to leave out the av_enabled field.
  EXPECT_FALSE(rec.contains("av_enabled"));
}

TEST_F(MetricsBackend, TheThreadPostsAfterItsFirstWaitAndAStaleTokenOnlyLogs) {
  MetricsReporter reporter(server->url(), token, "machine-abc", 60);
  const auto started = std::chrono::steady_clock::now();
  reporter.start();
  const auto deadline = started + std::chrono::seconds(30);
  // Polls every 100 ms for up to 30 s until the first post is stored.
  while (stored().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(stored().size(), 1u);
  // Not before the 5 s wait and the 1 s CPU sample.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  reporter.stop();
  // join() returns true when the thread ended within the limit.
  EXPECT_TRUE(reporter.join(std::chrono::seconds(5)));

  MetricsReporter refused(server->url(), "not-a-token", "machine-abc");
  refused.post_once();  // the backend refuses it; nothing is stored and nothing throws
  // The store still holds only the single post from the thread above.
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace tavro_agent
