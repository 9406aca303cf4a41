// A stopped turn must not wait out the 30 s limit of a result post that the backend does not
// answer: the post's token abandons it at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "support/loopback.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent {
namespace {

// A listener that takes connections into its backlog and never answers.
struct SilentListener {
  uint16_t port = 0;
  int fd = testing::listen_loopback(port, 8);
  ~SilentListener() { ::close(fd); }
};

TEST(PostToolResult, CancellationAbandonsAPostInFlight) {
  SilentListener server;
  BackendClient client("http://127.0.0.1:" + std::to_string(server.port), "tok");
  base::CancellationToken stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.post_tool_result(base::Json{{"tool_call_id", "x"}}, stop), net::Cancelled);
  auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(waited, std::chrono::seconds(15)) << "the post waited for its own time limit";
}

// A stopped headless agent must not wait out the limits of its bootstrap requests either.
TEST(BootstrapRequests, CancellationAbandonsEachInFlight) {
  using Call = std::function<void(BackendClient&, base::CancellationToken)>;
  const std::pair<const char*, Call> cases[] = {
      {"me", [](BackendClient& c, base::CancellationToken t) { c.me(t); }},
      {"handshake", [](BackendClient& c, base::CancellationToken t) { c.handshake("m1", t); }},
      {"register_machine",
       [](BackendClient& c, base::CancellationToken t) {
         c.register_machine(base::Json{{"machine_id", "m1"}}, t);
       }},
  };
  SilentListener server;
  BackendClient client("http://127.0.0.1:" + std::to_string(server.port), "tok");
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    base::CancellationToken stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(call(client, stop), net::Cancelled);
    auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the request waited for its own time limit";
  }
}

}  // namespace
}  // namespace tavro_agent
