// The WebSocket client against real peers on loopback: a Beast server (plain and TLS with a
// CA made for the test), a listener that never answers, a peer that stops reading, a proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "peers.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tavro_agent/net/websocket.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;
using net::WebSocket;
using net::WebSocketError;
using net::WebSocketOptions;
using Mode = WsServer::Mode;

// The query carries a secret-looking token so that every error check below can assert the text
// "s3cr3t" never shows up. The path and query also let the recording server confirm that the
// target arrives exactly as given.
constexpr const char* kQuery = "/v1/agents/stream?machine_id=m1&token=s3cr3t-bearer";

std::string url(const char* scheme, const char* host, uint16_t port) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + kQuery;
}

// Returns the what() text of the WebSocketError that connect throws, or "" when the connect
// succeeds. The returned connection is discarded. Exceptions of any other type propagate and fail
// the test.
std::string open_error(const std::string& u, const WebSocketOptions& o = {}) {
  try {
    WebSocket::connect(u, o);
  } catch (const WebSocketError& e) {
    return e.what();
  }
  return "";
}

class WebSocketTest : public ::testing::Test {
 protected:
  // The certificates are made once per suite. Each fixture's roots_ member calls certs() while it
  // is constructed, so certs_ must already point at the directory before any test object exists.
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    make_certificates(certs_->path());
  }
  // The pointer is reset after the delete, so nothing later in the process can reach the freed
  // TempDir through certs().
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::filesystem::path certs() { return certs_->path(); }

  // Nothing from the machine's own environment may route these connections elsewhere.
  ScopedEnv no_http_{"http_proxy", std::nullopt};
  ScopedEnv no_https_{"https_proxy", std::nullopt};
  ScopedEnv no_https_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_all_{"all_proxy", std::nullopt};
  ScopedEnv no_all_upper_{"ALL_PROXY", std::nullopt};
  // The bypass lists are cleared as well, so a no_proxy set on the host cannot hide proxy use.
  // ProxyEnvironmentIsFollowedThroughConnect sets its own list when it needs one.
  ScopedEnv no_bypass_{"no_proxy", std::nullopt};
  ScopedEnv no_bypass_upper_{"NO_PROXY", std::nullopt};
  // Points the client's TLS roots at the suite's CA, so wss servers using the test certificates
  // verify. TlsPeerIsCheckedAgainstTheRootsAndTheHostName overrides this per case with a nested
  // ScopedEnv.
  ScopedEnv roots_{"SSL_CERT_FILE", (certs() / "ca.pem").string()};

 private:
  static TempDir* certs_;
};
TempDir* WebSocketTest::certs_ = nullptr;

TEST_F(WebSocketTest, MessagesArriveInOrderWithTheirKind) {
  WsServer server(Mode::kRecord);
  auto ws = WebSocket::connect(url("ws", "127.0.0.1", server.port()));
  // 3 MiB forces the payload through many socket writes and reads. Because 7 is odd, i*7 mod 256
  // visits all 256 byte values in every block of 256, NUL included. A lost, duplicated or
  // reordered chunk therefore changes the data.
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ws->send_text(R"({"type":"monitors"})");
  ws->send_binary(big);
  // Multibyte UTF-8 in a text frame must arrive byte for byte.
  ws->send_text("ñ€");
  // The explicit length 3 keeps the embedded NUL; without it the std::string would stop at the
  // third byte.
  ws->send_binary(std::string("\xff\xd8\x00", 3));
  EXPECT_TRUE(ws->is_open());
  ws->close();
  EXPECT_FALSE(ws->is_open());
  ws->close();  // a second close is harmless

  // All four messages were sent before close(), so receiving them proves close does not discard
  // data already sent.
  auto got = server.wait_messages(4, 5s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].binary);
  EXPECT_EQ(got[0].data, R"({"type":"monitors"})");
  EXPECT_TRUE(got[1].binary);
  EXPECT_TRUE(got[1].data == big);
  EXPECT_FALSE(got[2].binary);
  EXPECT_EQ(got[2].data, "ñ€");
  EXPECT_EQ(got[3].data, std::string("\xff\xd8\x00", 3));
  // 1000 is the WebSocket normal-closure code, which the server must see from close().
  EXPECT_EQ(server.wait_close(5s), 1000);
  EXPECT_EQ(server.target(), kQuery);  // path and query reach the server as given
  // A send on a closed socket must throw rather than silently drop the message.
  EXPECT_THROW(ws->send_text("tarde"), WebSocketError);
}

TEST_F(WebSocketTest, TlsPeerIsCheckedAgainstTheRootsAndTheHostName) {
  struct Case {
    const char* cert;
    const char* host;
    const char* roots;
    const char* error;  // "" when accepted
  };
  // Cases one and two expect the suite's server certificate to be accepted both by name and by IP
  // literal. Case three expects a certificate for another name to fail the host check. Case four
  // expects roots from an unrelated CA to fail the issuer check.
  for (const Case& c : {Case{"server", "localhost", "ca.pem", ""},
                        Case{"server", "127.0.0.1", "ca.pem", ""},
                        Case{"elsewhere", "localhost", "ca.pem", "hostname mismatch"},
                        Case{"server", "localhost", "other-ca.pem", "local issuer"}}) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.host + " " + c.roots);
    ScopedEnv roots("SSL_CERT_FILE", (certs() / c.roots).string());
    WsServer server(Mode::kRecord, certs(), c.cert);
    std::string u = url("wss", c.host, server.port());
    // An empty expected error marks a case where the connection must be accepted.
    if (*c.error == '\0') {
      auto ws = WebSocket::connect(u);
      ws->send_text("hola");
      EXPECT_EQ(server.wait_messages(1, 5s).size(), 1u);
      ws->close();
    } else {
      std::string e = open_error(u);
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
      // TLS failures are reported with the URL, and the token in its query must not appear.
      EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
      // A refused handshake must deliver nothing. 50 ms is enough because the client has already
      // given up.
      EXPECT_TRUE(server.wait_messages(1, 50ms).empty());
    }
  }
}

TEST_F(WebSocketTest, RefusedUpgradeNamesTheStatusWithoutTheToken) {
  WsServer server(Mode::kRefuse);
  std::string e = open_error(url("ws", "127.0.0.1", server.port()));
  EXPECT_NE(e.find("WebSocket rechazado por el servidor (HTTP 401)"), std::string::npos) << e;
  EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
  // Even the query key "token" is missing, which shows that the whole query is dropped, not just
  // its value.
  EXPECT_EQ(e.find("token"), std::string::npos) << e;

  // No listener is bound on this port, so the connect fails with "Connection refused".
  uint16_t closed = free_loopback_port();
  e = open_error(url("ws", "127.0.0.1", closed));
  // The full expected text is the redacted URL (scheme, host, port and path) followed by the
  // system's error string.
  EXPECT_EQ(e, "no se pudo abrir el WebSocket ws://127.0.0.1:" + std::to_string(closed) +
                   "/v1/agents/stream: Connection refused");
  EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
}

TEST_F(WebSocketTest, OpeningIsBoundedAsAWholeByOneLimit) {
  // The kernel completes the TCP handshake of a listener that never accepts: the client
  // then waits for an upgrade answer (ws) or a TLS hello (wss) that never comes.
  uint16_t port = 0;
  // listen_loopback stores the bound port in port and returns the listening descriptor, which is
  // closed at the end of the test.
  int fd = listen_loopback(port);
  WebSocketOptions o;
  // A single 300 ms budget covers the whole opening: the TCP connect, TLS for wss, and the HTTP
  // upgrade.
  o.open_timeout = 300ms;
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto t0 = std::chrono::steady_clock::now();
    std::string e = open_error(url(scheme, "127.0.0.1", port), o);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(e.find("tiempo agotado al abrir el WebSocket"), std::string::npos) << e;
    EXPECT_NE(e.find("(300 ms)"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    // 290 ms leaves a little slack for clock granularity. The 3 s ceiling shows the client did not
    // fall back on a longer default.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
  ::close(fd);
}

// The kStall server stops reading, so the client's sends eventually block in the kernel.
TEST_F(WebSocketTest, CloseEndsASendBlockedOnAPeerThatStoppedReading) {
  WsServer server(Mode::kStall);
  auto ws = WebSocket::connect(url("ws", "127.0.0.1", server.port()));
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  // Sends 1 MiB chunks until one throws, counting each completed send, so the main thread can see
  // when progress stops.
  std::thread sender([&] {
    std::string chunk(1024 * 1024, 'x');
    try {
      while (true) {
        ws->send_binary(chunk);
        ++sent;
      }
    } catch (const WebSocketError&) {
      failed = true;
    }
  });
  // Socket buffers fill within a few megabytes; then the send stays blocked.
  int last = -1;
  // Samples the count every 200 ms and stops when two samples match, giving up after 100 tries
  // (about 20 s).
  for (int i = 0; i < 100 && sent != last; ++i) {
    last = sent;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(sent, last) << "the sends never blocked";
  EXPECT_FALSE(failed);
  auto t0 = std::chrono::steady_clock::now();
  // close() is called from another thread while the sender is blocked. It must wake the blocked
  // write with a WebSocketError.
  ws->close();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(ws->is_open());
}

TEST_F(WebSocketTest, PeerThatAnswersNoPingIsDroppedAndOneThatDoesIsKept) {
  WebSocketOptions o;
  o.ping_interval = 250ms;
  WsServer silent(Mode::kStall);
  WsServer alive(Mode::kRecord);
  auto dead = WebSocket::connect(url("ws", "127.0.0.1", silent.port()), o);
  auto kept = WebSocket::connect(url("ws", "127.0.0.1", alive.port()), o);
  // Polls up to 150 × 20 ms = 3 s, which is twelve 250 ms ping periods, for the silent peer to be
  // dropped.
  for (int i = 0; i < 150 && dead->is_open(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dead->is_open());
  // 1200 ms is about 4.8 ping periods; the live server answers each ping, so the connection must
  // survive them all.
  std::this_thread::sleep_for(1200ms);  // several ping periods, each answered
  EXPECT_TRUE(kept->is_open());
  kept->send_text("sigo");
  EXPECT_EQ(alive.wait_messages(1, 5s).size(), 1u);
  // A connection dropped for a missed pong behaves as closed: sending on it throws.
  EXPECT_THROW(dead->send_text("muerto"), WebSocketError);
}

TEST_F(WebSocketTest, ProxyEnvironmentIsFollowedThroughConnect) {
  ConnectProxy proxy;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    ScopedEnv env("http_proxy", proxy_url);
    WsServer server(Mode::kRecord);
    auto ws = WebSocket::connect(url("ws", "localhost", server.port()));
    ws->send_text("por el proxy");
    ASSERT_EQ(server.wait_messages(1, 5s).size(), 1u);
    ws->close();
    // The CONNECT request names the host as written, localhost, so name resolution is left to the
    // proxy.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0],
              "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1");
  }
  {
    // TLS runs end to end through the tunnel, so the certificate check is the server's.
    ScopedEnv env("HTTPS_PROXY", proxy_url);
    // The proxy only relays bytes here. The count rising to 2 shows it also received a CONNECT for
    // the wss connection.
    WsServer server(Mode::kRecord, certs());
    auto ws = WebSocket::connect(url("wss", "localhost", server.port()));
    ws->send_text("cifrado");
    EXPECT_EQ(server.wait_messages(1, 5s).size(), 1u);
    ws->close();
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
  {
    ScopedEnv env("http_proxy", proxy_url);
    // The list holds a space after the comma. localhost must still match, so the connection goes
    // direct and the proxy count stays at 2.
    ScopedEnv bypass("no_proxy", "example.org, localhost");
    WsServer server(Mode::kRecord);
    auto ws = WebSocket::connect(url("ws", "localhost", server.port()));
    ws->send_text("directo");
    EXPECT_EQ(server.wait_messages(1, 5s).size(), 1u);
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
  {
    // This proxy refuses every CONNECT with 407.
    ConnectProxy refusing(true);
    // The proxy URL carries user credentials. The failure message must still omit the query token.
    ScopedEnv env("http_proxy",
                  "http://user:pw@127.0.0.1:" + std::to_string(refusing.port()));
    WsServer server(Mode::kRecord);
    std::string e = open_error(url("ws", "localhost", server.port()));
    EXPECT_NE(e.find("el proxy rechazó la conexión (HTTP 407)"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
  }
}

// Scheme, host, port and path are kept. Query, fragment and user:password are removed, even when
// the query follows the host directly with no path.
TEST(RedactUrl, KeepsSchemeHostAndPathOnly) {
  EXPECT_EQ(net::redact_url("wss://h.example:8443/v1/agents/stream?machine_id=m&token=t"),
            "wss://h.example:8443/v1/agents/stream");
  EXPECT_EQ(net::redact_url("ws://user:pw@h/p#frag"), "ws://h/p");
  EXPECT_EQ(net::redact_url("http://u:p@proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(net::redact_url("ws://h?token=t"), "ws://h");
}

}  // namespace
}  // namespace tavro_agent::testing
