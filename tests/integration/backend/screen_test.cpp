// The reference backend's screen streams, console viewers and file transfers over loopback:
// the agent's side through the project's WebSocket and HTTP clients, the console's through a
// bare Beast WebSocket client.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "fixture.h"
#include "support/loopback.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/net/sse.h"
#include "tavro_agent/net/websocket.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A WebSocket message as read by Viewer: binary frames carry screen images, text frames carry
// JSON.
struct Message {
  bool binary;
  std::string data;
};

// The console's side of a viewer WebSocket, driven from the test's thread only.
class Viewer {
 public:
  // Connects and handshakes synchronously without throwing on refusal. The HTTP status and success
  // are recorded, so a rejected ticket can be asserted as 401.
  Viewer(uint16_t port, const std::string& ticket) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};  // a message that never comes fails the read instead of hanging
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zero removes Beast's message size limit, so the 1 MiB frames below can be read whole.
    ws_.read_message_max(0);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", "/v1/console/screen?ticket=" + ticket, ec);
    // The response holds the server's status even when the upgrade fails.
    status_ = res.result_int();
    open_ = !ec;
  }
  bool open() const { return open_; }
  int status() const { return status_; }
  // Writes the JSON as a text message.
  void send(const Json& m) { ws_.write(asio::buffer(m.dump())); }
  // Blocks for one whole message; a receive timeout or a closed socket makes Beast throw.
  Message read() {
    beast::flat_buffer b;
    ws_.read(b);
    return {ws_.got_binary(), beast::buffers_to_string(b.data())};
  }
  /// The next text message, skipping frames.
  Json text() {
    // Skips any number of binary frames and returns the first text message, parsed as JSON.
    for (;;) {
      Message m = read();
      if (!m.binary) return Json::parse(m.data);
    }
  }

 private:
  // io_ must be declared before ws_, because ws_ is built from it and members are constructed in
  // declaration order.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  int status_ = 0;
  bool open_ = false;
};

class ScreenTest : public BackendTest {
 protected:
  // Two accounts each own one machine: ana owns m1 and luis owns m2. Cross-account tests rely on
  // this split.
  void SetUp() override {
    BackendTest::SetUp();
    ana = token_of(call("POST", "/v1/auth/agent_login", "",
                        {{"email", kEmail}, {"password", kPassword}}));
    luis = token_of(call("POST", "/v1/auth/agent_login", "",
                         {{"email", kOtherEmail}, {"password", kOtherPassword}}));
    ASSERT_EQ(call("POST", "/v1/machines/register", ana, {{"machine_id", "m1"}}).status, 200);
    ASSERT_EQ(call("POST", "/v1/machines/register", luis, {{"machine_id", "m2"}}).status, 200);
  }
  static std::string token_of(const net::Response& r) {
    return Json::parse(r.body)["access_token"].get<std::string>();
  }
  // An empty token sends no Authorization header. A non-empty raw body replaces the JSON body and
  // switches the content type to octet-stream. Only POST sends a body.
  net::Response call(const std::string& method, const std::string& path, const std::string& token,
                     const Json& body = Json::object(), std::string raw = {}) {
    net::Request r;
    r.method = method;
    r.url = server->url() + path;
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    r.headers.emplace_back("Content-Type", raw.empty() ? "application/json"
                                                       : "application/octet-stream");
    if (method == "POST") r.body = raw.empty() ? body.dump() : std::move(raw);
    r.timeout = 60s;
    return net::request(r);
  }
  // The agent stream takes its token in the query string, not in a header.
  std::unique_ptr<net::WebSocket> agent(const std::string& token, const std::string& machine) {
    return net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(server->port()) +
                                   "/v1/agents/stream?machine_id=" + machine + "&token=" + token);
  }
  // Returns "" when the stream opens; the socket is discarded right away. Otherwise it returns the
  // error text, which tests search for the HTTP status.
  std::string open_error(const std::string& token, const std::string& machine) {
    try {
      agent(token, machine);
    } catch (const net::WebSocketError& e) {
      return e.what();
    }
    return "";
  }

  // The machine's presence stream, read event by event (keep-alives skipped).
  struct Presence {
    std::unique_ptr<net::Stream> stream;
    std::unique_ptr<net::SseReader> reader;
    // Returns null when the stream ends, and skips "ping" events.
    Json next() {
      for (;;) {
        auto ev = reader->next();
        if (!ev) return nullptr;
        Json j = Json::parse(ev->data);
        if (j["type"] != "ping") return j;
      }
    }
  };
  Presence listen(const std::string& token, const std::string& machine) {
    net::Request r;
    r.url = server->url() + "/v1/agents/listen?machine_id=" + machine;
    r.headers = {{"Authorization", "Bearer " + token}};
    Presence p;
    p.stream = net::Stream::open(r);
    // The reader pulls chunks through a raw pointer to the stream. reader is declared after
    // stream, so it is destroyed first and never outlives it.
    p.reader = std::make_unique<net::SseReader>(
        [s = p.stream.get()](std::string& c) { return s->read(c); });
    // Each presence stream starts with a "hello" event, which is consumed here.
    EXPECT_EQ(p.next()["type"], "hello");
    return p;
  }

  // A console session on m1 that the machine accepted; returns its id.
  std::string accepted_session(Presence& p, const std::string& console) {
    // The order matters: opening the session pushes an approval request to the machine's listener,
    // and only the owner's approval is followed by "stream_start".
    auto r = call("POST", "/v1/console/machines/m1/sessions", console);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = Json::parse(r.body)["session_id"];
    EXPECT_EQ(p.next()["type"], "approval_request");
    EXPECT_EQ(call("POST", "/v1/agents/approval", ana, {{"session_id", id}, {"approved", true}})
                  .status,
              200);
    EXPECT_EQ(p.next()["type"], "stream_start");
    return id;
  }
  std::string ticket(const std::string& session, const std::string& console) {
    auto r = call("POST", "/v1/console/sessions/" + session + "/viewer", console);
    // Any refusal yields an empty ticket instead of an error.
    return r.status == 200 ? Json::parse(r.body)["ticket"].get<std::string>() : "";
  }
  std::string console_login(const char* email, const char* password) {
    return token_of(
        call("POST", "/v1/console/login", "", {{"email", email}, {"password", password}}));
  }

  std::string ana, luis;
};

TEST_F(ScreenTest, AgentStreamTakesTheQueryTokenOfTheMachinesAccount) {
  std::string dashboard = token_of(call("POST", "/v1/auth/exchange_dashboard", ana));
  std::string device = token_of(call("POST", "/v1/agents/unattended_token", ana,
                                     {{"machine_id", "m1"}}));
  struct Case {
    const char* what;
    std::string token, machine, error;
  } cases[] = {
      {"owner's access token", ana, "m1", ""},
      {"device token of the machine", device, "m1", ""},
      {"another account's machine", luis, "m1", "(HTTP 403)"},
      {"machine registered nowhere", ana, "m9", "(HTTP 403)"},
      {"dashboard token", dashboard, "m1", "(HTTP 401)"},
      {"unknown token", "nada", "m1", "(HTTP 401)"},
  };
  // Passing token types are the owner's access token and the machine's device token. Other
  // accounts and unregistered machines get 403; dashboard and unknown tokens get 401.
  for (const auto& c : cases) {
    std::string e = open_error(c.token, c.machine);
    if (c.error.empty())
      EXPECT_EQ(e, "") << c.what;
    else
      EXPECT_NE(e.find(c.error), std::string::npos) << c.what << ": " << e;
  }
}

TEST_F(ScreenTest, StreamStateCountsFramesAndMessagesOfOneStreamPerMachine) {
  // Before any connection the machine reports a disconnected, empty state with no close code.
  EXPECT_EQ(server->stream_state("m1"),
            Json({{"connected", false}, {"frames", 0}, {"last_frame_size", 0},
                  {"messages", Json::array()}, {"closed_code", nullptr}}));
  auto first = agent(ana, "m1");
  first->send_text(R"({"type":"monitors","monitors":[],"current":1})");
  first->send_binary("jpeg-1");
  first->send_text("no es json");
  first->send_binary("jpeg-22");
  // Waits for two frames and two text messages. The later 50 ms call expects that no third frame
  // appears.
  ASSERT_TRUE(server->wait_stream("m1", 2, 2, 10s));
  Json st = server->stream_state("m1");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["frames"], 2);
  // 7 is the length of "jpeg-22", the newer frame.
  EXPECT_EQ(st["last_frame_size"], 7);
  // Text that is not JSON is kept as a plain string in the message list.
  EXPECT_EQ(st["messages"], Json::parse(R"([{"type":"monitors","monitors":[],"current":1},
                                            "no es json"])"));
  EXPECT_EQ(server->last_frame("m1"), "jpeg-22");
  EXPECT_FALSE(server->wait_stream("m1", 3, 0, 50ms));

  // A new stream of the machine replaces the old one, whose connection is closed.
  auto second = agent(ana, "m1");
  // Polls up to 100 × 20 ms = 2 s for the replaced connection to be closed by the server.
  for (int i = 0; i < 100 && first->is_open(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(first->is_open());
  second->send_binary("jpeg-333");
  // The frame count carries on from 2 to 3, because the state belongs to the machine, not to one
  // connection.
  ASSERT_TRUE(server->wait_stream("m1", 3, 2, 10s));
  EXPECT_EQ(server->last_frame("m1"), "jpeg-333");
  second->close();
  ASSERT_TRUE(eventually([&] { return server->stream_state("m1")["connected"] == false; }));
  // 1000 is the normal WebSocket close code, recorded after the agent's own close.
  EXPECT_EQ(server->stream_state("m1")["closed_code"], 1000);
  // Nothing is connected any more, so there is nothing to drop.
  EXPECT_FALSE(server->drop_stream("m1"));

  // Dropping closes the socket without a close frame.
  auto third = agent(ana, "m1");
  ASSERT_TRUE(eventually([&] { return server->stream_state("m1")["connected"] == true; }));
  auto dropped = call("POST", "/control/stream/m1/drop", "");
  EXPECT_EQ(Json::parse(dropped.body)["dropped"], true);
  for (int i = 0; i < 100 && third->is_open(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third->is_open());
  ASSERT_TRUE(eventually([&] { return server->stream_state("m1")["connected"] == false; }));
  // 1006 is the code for a connection that ended without a close frame.
  EXPECT_EQ(Json::parse(call("GET", "/control/stream/m1", "").body)["closed_code"], 1006);
  // The last frame outlives the stream that sent it.
  EXPECT_EQ(call("GET", "/control/stream/m1/frame", "").body, "jpeg-333");
}

TEST_F(ScreenTest, TransferTokensAreRandomBoundToMachineAndDirectionAndServeOnce) {
  std::string down = server->offer_transfer("m1", "contenido");
  std::string up = server->expect_upload("m1");
  // Tokens are 32 characters from the URL-safe Base64 alphabet.
  EXPECT_EQ(down.size(), 32u);
  EXPECT_EQ(down.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(down, up);
  // GET with the given account's token and machine id, as the agent fetches a file offered to it.
  auto get = [&](const std::string& token, const std::string& who, const char* machine) {
    return call("GET", "/v1/agents/transfer/" + token + "?machine_id=" + machine, who);
  };
  auto post = [&](const std::string& token, const std::string& who, const std::string& bytes) {
    net::Request r;
    r.method = "POST";
    r.url = server->url() + "/v1/agents/transfer/" + token + "?machine_id=m1";
    r.headers = {{"Authorization", "Bearer " + who}};
    r.timeout = 120s;
    return net::upload_multipart(r, {{"file", bytes, "datos.bin", ""}});
  };
  EXPECT_EQ(get(down, luis, "m1").status, 403);  // another account
  EXPECT_EQ(get(down, ana, "m2").status, 403);   // another machine
  // A download token is not valid for uploads, and an upload token is not valid for downloads;
  // both answer 404.
  EXPECT_EQ(get(up, ana, "m1").status, 404);     // the other direction
  EXPECT_EQ(post(down, ana, "x").status, 404);
  EXPECT_EQ(get("inventado", ana, "m1").status, 404);
  auto ok = get(down, ana, "m1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "contenido");
  // A download token serves once; the second fetch is 404.
  EXPECT_EQ(get(down, ana, "m1").status, 404);  // used

  EXPECT_EQ(post(up, luis, "x").status, 403);
  EXPECT_FALSE(server->uploaded(up));
  // The agent's cap is 100 MiB exactly: that file goes through with its multipart around it.
  std::string exact(104857600, 'z');
  EXPECT_EQ(post(up, ana, exact).status, 200);
  EXPECT_EQ(server->uploaded(up)->size(), exact.size());
  // Upload tokens are also single use.
  EXPECT_EQ(post(up, ana, "otra vez").status, 404);
  // A body past that is refused from its header, before the client sends it.
  std::string again = server->expect_upload("m1");
  int fd = connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  // Sends only the header, claiming 101 MiB + 1 byte (105906177). Because no body follows, a 413
  // can only be a decision made from the header.
  std::string head = "POST /v1/agents/transfer/" + again +
                     "?machine_id=m1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ana +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(101 * 1024 * 1024 + 1) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // 12 bytes is exactly "HTTP/1.1 413". MSG_WAITALL waits for all of them or the socket's end.
  char answer[12] = {};
  EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(answer, 12), "HTTP/1.1 413");
  ::close(fd);
  EXPECT_FALSE(server->uploaded(again));
}

TEST_F(ScreenTest, ViewerGetsTheNewestFrameAndTheAgentsMessagesAndPassesCheckedInput) {
  std::string console = console_login(kEmail, kPassword);
  auto presence = listen(ana, "m1");
  // An unknown session yields no ticket.
  EXPECT_EQ(ticket("nada", console), "");
  std::string session = accepted_session(presence, console);
  // A console of another account gets no ticket for ana's session.
  EXPECT_EQ(ticket(session, console_login(kOtherEmail, kOtherPassword)), "");

  auto machine = agent(ana, "m1");
  machine->send_text(R"({"type":"monitors","monitors":[{"index":1}],"current":1})");
  machine->send_binary("primero");
  ASSERT_TRUE(server->wait_stream("m1", 1, 1, 10s));

  std::string t = ticket(session, console);
  Viewer viewer(server->port(), t);
  ASSERT_TRUE(viewer.open());
  // The temporary second Viewer reuses the ticket and is refused with 401; it is closed at the end
  // of the statement.
  EXPECT_EQ(Viewer(server->port(), t).status(), 401);  // a ticket opens one viewer
  // A viewer that joins late gets the state, the monitor list and the latest frame first.
  EXPECT_EQ(viewer.text(), Json({{"type", "stream"}, {"connected", true}}));
  EXPECT_EQ(viewer.text()["type"], "monitors");
  Message m = viewer.read();
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, "primero");

  // The viewer reads nothing while 40 large frames arrive: it then gets the frames its
  // socket held and the newest, never all of them.
  std::string frame(1024 * 1024, 'f');
  for (int i = 0; i < 40; ++i) {
    // Writes 7 digits and a NUL into the first 8 bytes, so i = 5 gives "0000005" then '\0'. Each
    // frame therefore carries its index, which the reader parses back.
    std::snprintf(frame.data(), 8, "%07d", i);
    machine->send_binary(frame);
  }
  machine->send_text(R"({"type":"clipboard","text":"hola"})");
  // 41 frames is "primero" plus the 40 numbered ones; the monitors and clipboard messages make 2.
  ASSERT_TRUE(server->wait_stream("m1", 41, 2, 20s));
  int frames = 0, last = -1;
  Json relayed;
  // Reads until frame 39 and the relayed clipboard message have both arrived, in whatever order
  // they interleave.
  while (last != 39 || relayed.is_null()) {
    Message got = viewer.read();
    if (!got.binary) {
      relayed = Json::parse(got.data);
      continue;
    }
    int n = std::stoi(got.data.substr(0, 7));
    // Frame numbers must strictly increase: frames may be skipped but never repeated or reordered.
    EXPECT_GT(n, last);
    last = n;
    ++frames;
  }
  // Fewer than 40 frames shows the server dropped stale frames for a slow viewer.
  EXPECT_LT(frames, 40);
  EXPECT_EQ(relayed, Json({{"type", "clipboard"}, {"text", "hola"}}));

  // Operator messages reach the machine as presence events, in order, with only their
  // members; invalid ones are answered on the viewer and go nowhere.
  struct Case {
    Json sent;
    Json pushed;  // null: refused
  } cases[] = {
      {{{"type", "input"}, {"kind", "click"}, {"nx", 0.5}, {"ny", 0.25}, {"extra", 1}},
       {{"type", "input"}, {"kind", "click"}, {"nx", 0.5}, {"ny", 0.25}, {"button", "left"}}},
      {{{"type", "input"}, {"kind", "move"}, {"nx", 1.5}, {"ny", 0}}, nullptr},
      {{{"type", "input"}, {"kind", "down"}, {"nx", 0}, {"ny", 1}, {"button", "lateral"}},
       nullptr},
      {{{"type", "input"}, {"kind", "key"}, {"key", "c"}, {"mods", {"ctrl"}}},
       {{"type", "input"}, {"kind", "key"}, {"key", "c"}, {"mods", {"ctrl"}}}},
      {{{"type", "input"}, {"kind", "key"}, {"text", "Hola ñ €"}},
       {{"type", "input"}, {"kind", "key"}, {"text", "Hola ñ €"}}},
      {{{"type", "input"}, {"kind", "scroll"}, {"dy", -3}},
       {{"type", "input"}, {"kind", "scroll"}, {"dy", -3}}},
      {{{"type", "input"}, {"kind", "scroll"}, {"dy", 1000}}, nullptr},
      {{{"type", "input"}, {"kind", "teletransporte"}}, nullptr},
      {{{"type", "ctrl_alt_del"}}, {{"type", "input"}, {"kind", "ctrl_alt_del"}}},
      {{{"type", "set_monitor"}, {"monitor", 2}}, {{"type", "set_monitor"}, {"monitor", 2}}},
      {{{"type", "set_monitor"}, {"monitor", "2"}}, nullptr},
      {{{"type", "control"}, {"on", true}}, {{"type", "control"}, {"on", true}}},
      {{{"type", "clipboard_set"}, {"text", "ñ"}}, {{"type", "clipboard_set"}, {"text", "ñ"}}},
      {{{"type", "clipboard_get"}}, {{"type", "clipboard_get"}}},
      {{{"type", "tool_call"}, {"tool_name", "x"}}, nullptr},
      {"no es un objeto", nullptr},
  };
  // Accepted cases show the rules: unknown members are dropped and button defaults to "left", and
  // ctrl_alt_del becomes an input kind. Refused cases include coordinates outside 0 to 1, an
  // unknown button, a 1000-line scroll, a string monitor, tool_call and a non-object.
  for (const auto& c : cases) {
    viewer.send(c.sent);
    if (c.pushed.is_null()) {
      // A refused message is answered only on the viewer. If it had reached the machine, the next
      // accepted case's presence.next would read it instead.
      EXPECT_EQ(viewer.text()["type"], "error") << c.sent;
    } else {
      EXPECT_EQ(presence.next(), c.pushed) << c.sent;
    }
  }
  // Once the session is stopped, nothing more is passed on.
  ASSERT_EQ(call("POST", "/v1/console/sessions/" + session + "/stop", console).status, 200);
  // Stopping the session pushes "stream_stop" to the machine.
  EXPECT_EQ(presence.next()["type"], "stream_stop");
  viewer.send({{"type", "control"}, {"on", false}});
  // The viewer stays open after the stop, but every operator message is answered with this error.
  EXPECT_EQ(viewer.text(), Json({{"type", "error"}, {"message", "La sesión remota ha terminado"}}));
}

TEST_F(ScreenTest, ConsoleSendsAndFetchesFilesThroughTheMachine) {
  std::string console = console_login(kEmail, kPassword);
  std::string other = console_login(kOtherEmail, kOtherPassword);
  auto presence = listen(ana, "m1");
  std::string session = accepted_session(presence, console);
  std::string base = "/v1/console/sessions/" + session;

  // The length 7 keeps the bytes after the embedded NUL: "a", NUL, "b", CR, LF and the two UTF-8
  // bytes of ñ.
  std::string bytes("a\0b\r\nñ", 7);
  // The raw bytes are the body; the file name travels URL-escaped in the query string.
  auto sent = call("POST", base + "/files?name=" + net::url_escape("informe ñ.txt"), console, {},
                   bytes);
  ASSERT_EQ(sent.status, 200) << sent.body;
  Json recv = presence.next();
  EXPECT_EQ(recv["type"], "recv_file");
  EXPECT_EQ(recv["name"], "informe ñ.txt");
  // The machine receives the same token the console got, and fetches the bytes with it as a normal
  // download transfer.
  EXPECT_EQ(recv["token"], Json::parse(sent.body)["token"]);
  auto got = call("GET", "/v1/agents/transfer/" + recv["token"].get<std::string>() +
                             "?machine_id=m1",
                  ana);
  EXPECT_EQ(got.body, bytes);
  // A file without a name is refused with 422, as is an empty fetch path.
  EXPECT_EQ(call("POST", base + "/files", console, {}, "x").status, 422);  // no name
  EXPECT_EQ(call("POST", base + "/fetch", console, {{"path", ""}}).status, 422);
  // Another account's console gets 404 for this session, not 403.
  EXPECT_EQ(call("POST", base + "/fetch", other, {{"path", "/etc/hostname"}}).status, 404);

  // The viewer is opened before the fetch, so the upload notice sent to it can be read.
  Viewer viewer(server->port(), ticket(session, console));
  ASSERT_TRUE(viewer.open());
  EXPECT_EQ(viewer.text()["type"], "stream");
  auto asked = call("POST", base + "/fetch", console, {{"path", "/tmp/registro.log"}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  Json send = presence.next();
  EXPECT_EQ(send["type"], "send_file");
  EXPECT_EQ(send["path"], "/tmp/registro.log");
  std::string token = send["token"];
  net::Request up;
  up.method = "POST";
  up.url = server->url() + "/v1/agents/transfer/" + token + "?machine_id=m1";
  up.headers = {{"Authorization", "Bearer " + ana}};
  up.timeout = 30s;
  ASSERT_EQ(net::upload_multipart(up, {{"file", "líneas\n", "registro.log", ""}}).status, 200);
  // The size 8 counts "í" as two UTF-8 bytes: l, í, n, e, a, s and the newline.
  EXPECT_EQ(viewer.text(), Json({{"type", "upload"},
                                 {"token", token},
                                 {"name", "registro.log"},
                                 {"size", 8}}));
  auto file = call("GET", "/v1/console/uploads/" + token, console);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "líneas\n");
  // The header gives both a plain filename and its RFC 5987 UTF-8 form.
  EXPECT_EQ(file.header("content-disposition"),
            "attachment; filename=\"registro.log\"; filename*=UTF-8''registro.log");
  // Only the console that asked for the upload can download it.
  EXPECT_EQ(call("GET", "/v1/console/uploads/" + token, other).status, 404);

  // Without the machine's presence nothing is offered, and nothing waits to surprise it later.
  presence.stream->close();
  // Waits until the server counts no listeners for m1 before asking for a fetch.
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 0; }));
  // A fetch with no listener on the machine answers 409.
  EXPECT_EQ(call("POST", base + "/fetch", console, {{"path", "/x"}}).status, 409);
  auto again = listen(ana, "m1");
  // The first event after "hello" on the new listener is this mark, so the refused fetch was never
  // queued for later.
  server->push_presence("m1", {{"type", "marca"}});
  EXPECT_EQ(again.next()["type"], "marca");
}

}  // namespace
}  // namespace tavro_agent::testing
