// A connection that goes quiet without closing, as a dropped NAT mapping or a hung peer leaves
// it: a proxy between the channel and the real backend stops forwarding, the sockets stay
// open, and the channel must notice by the silence alone and reconnect.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>

#include "fixture.h"
#include "presence_fixture.h"
#include "support/loopback.h"
#include "tavro_agent/base/clock.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

/// Forwards loopback connections to `target_port`; `freeze` stops forwarding on the open
/// connections (new ones are forwarded).
class Proxy {
 public:
  explicit Proxy(uint16_t target_port) : target_(target_port) {
    listen_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Connections made so far; the open ones stop forwarding.
  int freeze() {
    frozen_upto_ = connections_.load();
    return frozen_upto_;
  }
  int connections() const { return connections_; }
  /// Whether the latest connection has carried bytes from the backend (its greeting).
  bool latest_answered() const { return answered_ == connections_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = connect_loopback(target_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      const int n = ++connections_;
      pumps_.emplace_back([this, client, server, n] { pump(client, server, n); });
    }
  }
  void pump(int client, int server, int n) {
    char buf[16384];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (n <= frozen_upto_) continue;  // silent, but open
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (r <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r)
          closed = true;
        else if (i == 1)
          answered_ = n;
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> frozen_upto_{0};
  std::atomic<int> answered_{0};
  std::thread acceptor_;
  std::list<std::thread> pumps_;
};

TEST_F(BackendTest, AConnectionThatGoesQuietIsBrokenAndReopened) {
  signed_in();
  const std::string machine = "m-half-open";
  client->handshake(machine);
  client->register_machine({{"machine_id", machine}, {"hostname", "equipo"}, {"os", "Linux"}});
  const uint16_t port = static_cast<uint16_t>(std::stoi(server->url().substr(server->url().rfind(':') + 1)));
  Proxy proxy(port);

  tool_calls().reset();
  base::ManualClock clock(true);
  PresenceDeps deps;
  deps.registry = &presence_registry();
  deps.clock = &clock;
  deps.idle_timeout = 1500ms;  // the backend's keep-alives come every 200 ms
  auto log = std::make_shared<RecordingStreamer::Log>();
  deps.make_streamer = [log](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<RecordingStreamer>(log);
  };
  PresenceClient presence(proxy.url(), *client->token(), machine, {}, {}, {}, {}, deps);
  presence.start();
  ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) == 1; }));
  // Keep-alives flow: the stream outlives its idle limit several times over.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_TRUE(clock.sleeps().empty());

  proxy.freeze();
  ASSERT_TRUE(eventually([&] { return proxy.connections() >= 2; }, 10s))
      << "the silent stream was never given up";
  ASSERT_FALSE(clock.sleeps().empty());
  EXPECT_EQ(clock.sleeps()[0], 2s) << "silence is a read error";
  // Once the backend greeted the new connection it has replaced the silent listener: a command
  // sent now reaches the machine. (One sent before would have gone into the silent one, which
  // the backend cannot tell from a live one.)
  ASSERT_TRUE(eventually([&] { return proxy.latest_answered(); }));
  server->push_presence(machine, {{"type", "tool_call"},
                                  {"command_id", "after-silence"},
                                  {"tool_name", "echo_tool"},
                                  {"args", {{"text", "sigo"}}}});
  EXPECT_TRUE(eventually([&] {
    const Json posted = server->posted();
    for (auto& r : posted["agent_results"])
      if (r.value("command_id", "") == "after-silence") return true;
    return false;
  }));
  presence.stop();
  EXPECT_TRUE(presence.join(10s));
}

}  // namespace
}  // namespace tavro_agent::testing
