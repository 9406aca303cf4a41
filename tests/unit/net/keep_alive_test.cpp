// The HTTP layer's kept-alive connection and its bypass of the proxy settings, against a
// loopback server that counts the connections it accepts.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

net::Request get(const std::string& url) {
  net::Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

TEST(KeepAliveConnection, ASeriesOfCallsUsesOneConnectionAndNothingLeaksBetweenThem) {
  PageServer server;
  server.route("/echo", [](const PageRequest& req) {
    PageResponse r;
    r.content_type = "text/plain";
    r.body = req.method + " " + req.body;
    return r;
  });
  net::KeepAliveConnection conn;
  net::Request post = get(server.url("/echo"));
  post.method = "POST";
  post.body = "{\"a\": 1}";
  post.headers = {{"X-Only-Here", "1"}};
  EXPECT_EQ(conn.request(post).body, "POST {\"a\": 1}");
  for (int i = 0; i < 4; ++i) {
    auto res = conn.request(get(server.url("/echo")));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "GET ");
  }
  EXPECT_EQ(server.connections(), 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].header("x-only-here"), "");
  EXPECT_EQ(reqs[1].header("content-length"), "");

  // Plain requests still close their connection.
  net::request(get(server.url("/echo")));
  net::request(get(server.url("/echo")));
  EXPECT_EQ(server.connections(), 3);
}

TEST(KeepAliveConnection, FailsLikeRequestAndRecoversOnTheNextCall) {
  PageServer server;
  server.never_answer("/hang");
  server.page("/ok", "fine", "text/plain");
  net::KeepAliveConnection conn;
  EXPECT_EQ(conn.request(get(server.url("/ok"))).body, "fine");
  auto hang = get(server.url("/hang"));
  hang.timeout = 200ms;
  try {
    conn.request(hang);
    FAIL() << "no time-out";
  } catch (const net::TransportError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_EQ(conn.request(get(server.url("/ok"))).body, "fine");

  net::KeepAliveConnection refused;
  try {
    refused.request(get("http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/"));
    FAIL() << "no error";
  } catch (const net::TransportError& e) {
    EXPECT_FALSE(e.timed_out());
  }
}

TEST(NoProxy, ALoopbackPeerIsReachedDirectlyWhateverTheProxyVariablesSay) {
  PageServer server;
  server.page("/ok", "direct", "text/plain");
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  ScopedEnv http_proxy("http_proxy", dead);
  ScopedEnv all_proxy("ALL_PROXY", dead);
  ScopedEnv no_proxy("no_proxy", "");

  // The variables are in force: without the flag the call goes to the dead proxy.
  EXPECT_THROW(net::request(get(server.url("/ok"))), net::TransportError);
  EXPECT_EQ(server.hits("/ok"), 0);

  auto direct = get(server.url("/ok"));
  direct.no_proxy = true;
  EXPECT_EQ(net::request(direct).body, "direct");
  net::KeepAliveConnection conn;
  EXPECT_EQ(conn.request(direct).body, "direct");
  EXPECT_EQ(conn.request(direct).body, "direct");
  EXPECT_EQ(server.hits("/ok"), 3);
}

}  // namespace
}  // namespace tavro_agent::testing
