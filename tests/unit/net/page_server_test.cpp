// The test page server's own promises that browser tests rely on: held connections do not
// block other requests, a page that never finishes sends its head, and stopping never waits
// for a peer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/loopback.h"
#include "support/page_server.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

TEST(PageServer, HeldConnectionsNeitherBlockOtherRequestsNorItsStop) {
  auto server = std::make_unique<PageServer>();
  server->never_answer("/hang");
  server->never_finish("/slow", "<!doctype html><title>lento</title><p id=\"head\">");
  server->page("/ok", "ok", "text/plain");
  server->route("/late", [](const PageRequest&) {
    PageResponse r;
    r.delay = 60s;
    return r;
  });

  int held = connect_loopback(server->port());
  ASSERT_GE(held, 0);
  const std::string get = "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(held, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));

  net::Request slow;
  slow.url = server->url("/slow");
  slow.read_timeout = 300ms;
  auto stream = net::Stream::open(slow);
  EXPECT_EQ(stream->status(), 200);
  std::string body, piece;
  try {
    while (stream->read(piece)) body += piece;
    ADD_FAILURE() << "the document ended";
  } catch (const net::TransportError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_EQ(body, "<!doctype html><title>lento</title><p id=\"head\">");

  net::Request ok;
  ok.url = server->url("/ok");
  ok.timeout = 10s;
  EXPECT_EQ(net::request(ok).body, "ok");

  std::thread late([&] {
    net::Request r;
    r.url = server->url("/late");
    r.timeout = 120s;
    EXPECT_THROW(net::request(r), net::TransportError);
  });
  while (server->hits("/late") == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->hits("/hang"), 1);

  server.reset();  // with three connections held
  late.join();
  char c;
  EXPECT_LE(::recv(held, &c, 1, 0), 0);
  ::close(held);
}

}  // namespace
}  // namespace tavro_agent::testing
