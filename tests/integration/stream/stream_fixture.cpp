/*
 * Support code for the streamer tests. jpeg_size reads a JPEG's dimensions, MemoryClipboard stands
 * in for the system clipboard, and WebSocketPeer is a loopback server that runs one thread per
 * connection. That thread either records every message or never reads, depending on `reading` when
 * the connection was accepted. StreamTest::SetUp signs in and registers the machine over plain
 * HTTP, then installs the fake screen, recording input and memory clipboard. TearDown removes them
 * in the reverse order before the base fixture shuts down.
 */
#include "stream_fixture.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <list>

#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using base::Json;

std::optional<std::pair<int, int>> jpeg_size(const std::string& j) {
  // A JPEG starts with the SOI marker FF D8; anything shorter than four bytes or without it has no
  // size.
  if (j.size() < 4 || static_cast<unsigned char>(j[0]) != 0xFF ||
      static_cast<unsigned char>(j[1]) != 0xD8)
    return std::nullopt;
  size_t i = 2;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(j[k]); };
  // Walks the marker segments. The i + 9 bound keeps every byte read below, up to i + 8, inside
  // the string.
  while (i + 9 < j.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    unsigned marker = byte(i + 1);
    size_t len = (byte(i + 2) << 8) | byte(i + 3);
    // The SOF0 to SOF2 frame headers store the height at offsets 5 to 6 and the width at 7 to 8.
    // The pair is returned width first, so a 1366 by 768 frame gives (1366, 768).
    if (marker >= 0xC0 && marker <= 0xC2)
      return std::make_pair(int((byte(i + 7) << 8) | byte(i + 8)),
                            int((byte(i + 5) << 8) | byte(i + 6)));
    // Skips the two marker bytes plus the segment length, which already counts its own two length
    // bytes.
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<std::string> MemoryClipboard::read_text() {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}
bool MemoryClipboard::write_text(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  // A refused write leaves the text unchanged and reports false to the streamer.
  if (refuse_writes) return false;
  text_ = text;
  return true;
}
void MemoryClipboard::set(std::optional<std::string> text) {
  std::lock_guard<std::mutex> l(mu_);
  text_ = std::move(text);
}
std::optional<std::string> MemoryClipboard::text() {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}

struct WebSocketPeer::Impl {
  WebSocketPeer* owner;
  asio::io_context io;
  // Port 0 binds an ephemeral loopback port, and url() reports it afterwards.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread accepting;
  std::mutex mu;
  std::list<std::thread> sessions;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::string> texts;
  std::atomic<bool> stopping{false};

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      if (ec || stopping) return;
      // The reading flag is captured at accept time, so changing it later affects only connections
      // accepted afterwards.
      bool reads = owner->reading;
      ++owner->connections_;
      std::lock_guard<std::mutex> l(mu);
      sockets.push_back(sock);
      // The session thread is added under mu. The destructor joins it only after the accept thread
      // has ended, so the list can no longer grow.
      sessions.emplace_back([this, sock, reads] { serve(sock, reads); });
    }
  }
  void serve(std::shared_ptr<tcp::socket> sock, bool reads) {
    try {
      websocket::stream<tcp::socket&> ws(*sock);
      // A 64 MiB read limit, so a clipboard message of tens of MiB is received whole.
      ws.read_message_max(64u << 20);
      ws.accept();
      if (!reads) {
        // Never read again: the peer's sends fill the socket buffers and then block.
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      for (;;) {
        boost::beast::flat_buffer buf;
        ws.read(buf);
        // Text messages are kept; every binary message is counted as a frame.
        if (ws.got_text()) {
          std::lock_guard<std::mutex> l(mu);
          texts.push_back(boost::beast::buffers_to_string(buf.data()));
        } else {
          ++owner->frames_;
        }
      }
    } catch (const std::exception&) {
    }
  }
};

WebSocketPeer::WebSocketPeer() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->accepting = std::thread([this] { impl_->accept_loop(); });
}

WebSocketPeer::~WebSocketPeer() {
  // Set first, so an accept that returns during shutdown exits and non-reading sessions stop
  // polling.
  impl_->stopping = true;
  boost::system::error_code ec;
  // A blocking accept() wakes up only on shutdown, not on close.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  // The accept thread is joined before the sockets are shut down, so no new socket can appear
  // after the shutdown pass.
  impl_->accepting.join();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Shutting down each socket breaks the blocking ws.read in its session, so the joins below can
    // finish.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : impl_->sessions) t.join();
}

std::string WebSocketPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> WebSocketPeer::texts() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->texts;
}

bool WebSocketPeer::wait(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The condition is tested before the deadline on each pass. Once the limit has passed with the
    // condition still false, it returns false without a further check.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void StreamTest::SetUp() {
  BackendTest::SetUp();
  net::Request r;
  r.method = "POST";
  r.url = server->url() + "/v1/auth/agent_login";
  r.body = Json{{"email", kEmail}, {"password", kPassword}}.dump();
  // The access_token from the login response is used for registration and for every streamer made
  // by make().
  token = Json::parse(net::request(r).body)["access_token"];
  net::Request reg;
  reg.method = "POST";
  reg.url = server->url() + "/v1/machines/register";
  reg.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  reg.body = Json{{"machine_id", machine}}.dump();
  ASSERT_EQ(net::request(reg).status, 200);

  // By default there is a single 1280 by 1024 monitor; tests may replace it before they open a
  // streamer.
  screen.set_monitors({{0, 0, 1280, 1024}});
  scoped_screen =
      std::make_unique<platform::ScopedScreenForTesting>(platform::FakeScreen::opener(screen));
  scoped_input = std::make_unique<platform::ScopedInputDeviceForTesting>(
      platform::RecordingInput::opener(input));
  scoped_clipboard = std::make_unique<platform::ScopedClipboardForTesting>(clipboard);
}

void StreamTest::TearDown() {
  // The scoped overrides are removed in the reverse order of their installation.
  scoped_clipboard.reset();
  scoped_input.reset();
  scoped_screen.reset();
  platform::set_corner_abort(true);
  BackendTest::TearDown();
}

std::unique_ptr<RemoteStreamer> StreamTest::make(StreamerOptions o) {
  // Files received during a test go under the fixture's temporary directory unless the test
  // chooses a folder.
  if (o.received_folder.empty()) o.received_folder = dir / "recibidos";
  return make_screen_streamer(server->url() + "/", token, machine, o);
}

Json StreamTest::messages() { return server->stream_state(machine)["messages"]; }

bool StreamTest::wait_stream(int64_t frames, int64_t n) {
  return server->wait_stream(machine, frames, n, std::chrono::seconds(20));
}

Json StreamTest::last_current() {
  Json current;
  Json all = messages();
  // Later "monitors" messages replace earlier ones, so the last one wins. If there is none, the
  // result is a null Json.
  for (const auto& m : all)
    if (m.value("type", "") == "monitors") current = m["current"];
  return current;
}

}  // namespace tavro_agent::testing
