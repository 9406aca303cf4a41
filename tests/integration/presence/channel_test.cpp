// The presence channel against a scripted stream: every byte the backend sends is chosen by
// the test, and every post the channel makes is recorded.
#include <gtest/gtest.h>

#include <deque>

#include "presence_fixture.h"
#include "support/raw_http_server.h"
#include "tavro_agent/base/clock.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

/// What the backend writes on each stream connection. Behaviour per connection: by default a
/// connection writes the queued bytes until told to close; `on_connect` may take over.
struct Script {
  // Guards pending and close_now. The fixture's listens vector is also written and read under this
  // mutex.
  std::mutex mu;
  std::deque<std::string> pending;
  // A one-shot flag: the default loop clears it when it ends the connection, so the next
  // connection runs normally.
  bool close_now = false;
  /// Called for each new connection (1-based); return true to let it run the default loop.
  std::function<bool(int n, RawConnection&)> on_connect;

  // Bytes are queued raw, with no SSE framing, so tests can send malformed or oddly terminated
  // events.
  void send(const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu);
    pending.push_back(bytes);
  }
  // dump() writes JSON on one line, so the event is one data line followed by the blank line that
  // ends an SSE event.
  void event(const Json& j) { send("data: " + j.dump() + "\n\n"); }
  void close() {
    std::lock_guard<std::mutex> l(mu);
    close_now = true;
  }
};

// By default, args is an empty object and requires_confirm is false, which means the call runs
// without a card.
Json call(const std::string& id, const std::string& tool, Json args = Json::object(),
          bool confirm = false) {
  return Json{{"type", "tool_call"},
              {"command_id", id},
              {"tool_name", tool},
              {"args", std::move(args)},
              {"requires_confirm", confirm}};
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool-call recording is shared by every test, so it is cleared before each one.
    tool_calls().reset();
    script = std::make_shared<Script>();
    // The handler holds its own shared_ptr copy of the script and also captures this, for listens
    // and server.
    auto s = script;
    server = std::make_unique<RawHttpServer>(
        "/v1/agents/listen", [s, this](const RawRequest& req, RawConnection& conn) {
          {
            std::lock_guard<std::mutex> l(s->mu);
            listens.push_back(req);
          }
          const int n = server->stream_connections();
          // Returning true from on_connect lets the default queue loop run on the same connection
          // afterwards.
          if (s->on_connect && !s->on_connect(n, conn)) return;
          // If the event-stream response cannot be started, the handler ends immediately.
          if (!conn.start_event_stream()) return;
          // hold repeats the predicate, and a true result ends the connection. The predicate
          // returns true on a close request or a failed write, and false while nothing is queued.
          conn.hold([&] {
            std::string bytes;
            {
              std::lock_guard<std::mutex> l(s->mu);
              if (s->close_now) {
                s->close_now = false;
                return true;
              }
              if (s->pending.empty()) return false;
              // The bytes are taken under the lock and written after releasing it, so a slow write
              // never blocks a test that is queuing more.
              bytes = std::move(s->pending.front());
              s->pending.pop_front();
            }
            return !conn.write(bytes);
          });
        });
    streamer_log = std::make_shared<RecordingStreamer::Log>();
  }

  // The client is destroyed before the server: the server's handler captures this, and the client
  // must stop while its server still answers.
  void TearDown() override {
    client.reset();
    server.reset();
  }

  // Every streamer the channel creates writes to the one shared streamer_log. The factory's three
  // string arguments are ignored.
  PresenceDeps deps() {
    PresenceDeps d;
    d.registry = &presence_registry();
    d.clock = &clock;
    auto log = streamer_log;
    d.make_streamer = [log](const std::string&, const std::string&, const std::string&) {
      return std::make_unique<RecordingStreamer>(log);
    };
    return d;
  }

  // The base URL ends in "/", yet the first test expects the target
  // "/v1/agents/listen?machine_id=m-1", so the client must not double the slash. When with_confirm
  // is false, an empty PresenceConfirm is passed.
  void start(PresenceDeps d, bool with_confirm = true) {
    client = std::make_unique<PresenceClient>(
        server->url() + "/", "tok-1", "m-1", with_confirm ? owner.confirm() : PresenceConfirm{},
        owner.notify(), owner.session(streamer_log), owner.approval(), std::move(d));
    client->start();
  }
  void start() { start(deps()); }
  void connected(int n = 1) {
    ASSERT_TRUE(server->wait_for([&] { return server->stream_connections() >= n; }));
  }

  // Each recorded body is parsed as JSON; a body that is not JSON throws here.
  std::vector<Json> posts(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : server->recorded(path)) out.push_back(Json::parse(r.body));
    return out;
  }
  std::vector<Json> results() { return posts("/v1/agents/result"); }
  /// The results answering `id`, after waiting for at least one.
  std::vector<Json> answers(const std::string& id, size_t at_least = 1) {
    std::vector<Json> out;
    server->wait_for([&] {
      out.clear();
      for (auto& r : results())
        if (r["command_id"] == id) out.push_back(r);
      return out.size() >= at_least;
    });
    return out;
  }
  // Returns the first answer for id, or a null Json when none arrived in time.
  Json answer(const std::string& id) {
    auto a = answers(id);
    return a.empty() ? Json() : a[0];
  }

  std::shared_ptr<Script> script;
  std::unique_ptr<RawHttpServer> server;
  std::vector<RawRequest> listens;
  // Sleeps pass at once while sleeps() records their lengths. This differs from the
  // default-constructed clock in StopEndsAnIdleStreamAndABackoffSleepAtOnce, whose sleeps block
  // until told.
  base::ManualClock clock{true};
  Owner owner;
  std::shared_ptr<RecordingStreamer::Log> streamer_log;
  std::unique_ptr<PresenceClient> client;
};

TEST_F(ChannelTest, ListenCarriesTheMachineAndTheBearerToken) {
  start();
  connected();
  // listens is filled on the server's thread under script->mu, so the mutex is held while reading
  // it.
  std::lock_guard<std::mutex> l(script->mu);
  EXPECT_EQ(listens[0].target, "/v1/agents/listen?machine_id=m-1");
  EXPECT_NE(listens[0].headers.find("Authorization: Bearer tok-1"), std::string::npos);
}

TEST_F(ChannelTest, EachCallIsAnsweredByTheRules) {
  start();
  connected();
  struct Case {
    Json event;
    Json expected;  // members the answer must have
  };
  // c3 sends null args, which count as no arguments. c6 passes a list where an object is needed,
  // and the error names the JSON kind. c7 adds an unknown key, which is refused by name.
  const std::vector<Case> cases = {
      {call("c1", "echo_tool", {{"text", "hola"}}),
       {{"success", true}, {"result", {{"success", true}, {"echo", "hola"}}}}},
      {call("c2", "nope"), {{"success", false}, {"error", "Tool desconocida: nope"}}},
      {Json{{"type", "tool_call"}, {"command_id", "c3"}, {"tool_name", "no_args_tool"},
            {"args", nullptr}},
       {{"success", true}}},
      {call("c4", "boom_tool"), {{"success", false}, {"error", "se rompio"}}},
      // The registry's flag plays no part: the backend did not ask for a confirmation.
      {call("c5", "flagged_tool", {{"path", "/x"}}), {{"success", true}}},
      {call("c6", "echo_tool", Json::array({1})),
       {{"success", false},
        {"error", "Argumentos de echo_tool invalidos: se esperaba un objeto JSON (lista)"}}},
      {call("c7", "echo_tool", {{"text", "a"}, {"extra", 1}}),
       {{"success", false}, {"error", "Argumento desconocido para echo_tool: 'extra'"}}},
  };
  // Dropped without an answer: no command id, no tool name.
  script->event(Json{{"type", "tool_call"}, {"tool_name", "echo_tool"}, {"args", {{"text", "x"}}}});
  // An empty tool name, like a missing command id, gets no answer at all.
  script->event(Json{{"type", "tool_call"}, {"command_id", "c0"}, {"tool_name", ""}});
  // Every event is queued before any answer is awaited, so the answers may be checked in any
  // order.
  for (const auto& c : cases) script->event(c.event);
  for (const auto& c : cases) {
    const std::string id = c.event["command_id"];
    Json got = answer(id);
    SCOPED_TRACE(id + " " + got.dump());
    // Only the members listed in expected are compared; other members, such as command_id, may
    // also be present.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(got[it.key()], it.value()) << it.key();
    // Each answer carries exactly one of result (on success) or error (on failure).
    EXPECT_EQ(got.contains("result"), got["success"] == true);
    EXPECT_EQ(got.contains("error"), got["success"] == false);
  }
  // Seven answers for seven cases shows that the two invalid calls posted nothing.
  EXPECT_EQ(results().size(), cases.size()) << "the dropped calls were answered";
  std::lock_guard<std::mutex> l(owner.mu);
  // No case set requires_confirm, so no confirmation was asked. The registry's own flag on
  // flagged_tool triggers none.
  EXPECT_TRUE(owner.asked.empty());
  // Calls run concurrently: their notices come in any order. Arguments that cannot bind are
  // refused before the notice.
  std::vector<std::string> notices = owner.notices;
  std::sort(notices.begin(), notices.end());
  // Each notice is the tool's description followed by its name. c2 names an unknown tool and gets
  // no notice.
  EXPECT_EQ(notices, (std::vector<std::string>{"Falla: boom_tool", "Repite un texto: echo_tool",
                                               "Repite un texto: echo_tool",
                                               "Sin argumentos: no_args_tool",
                                               "Toca una ruta: flagged_tool"}))
      << "no notice for an unknown tool";
}

TEST_F(ChannelTest, MalformedInputNeverEndsTheChannel) {
  start();
  connected();
  // Covers text that is not JSON, JSON that is not an object, a non-string type, an empty object
  // or data line, an SSE comment, an unknown type, 3000 nested brackets, an empty command id, a
  // numeric operator, invalid UTF-8, and an event with no data line.
  const std::vector<std::string> bad = {
      "data: not json\n\n",
      "data: [1, 2]\n\n",
      "data: \"texto\"\n\n",
      "data: {\"type\": 5}\n\n",
      "data: {}\n\n",
      "data:\n\n",
      ": comentario\n\n",
      "data: {\"type\": \"desconocido\"}\n\n",
      "data: " + std::string(3000, '[') + "\n\n",
      "data: {\"type\": \"tool_call\", \"command_id\": \"\", \"tool_name\": \"echo_tool\"}\n\n",
      "data: {\"type\": \"approval_request\", \"operator\": 5}\n\n",
      "data: \xff\xfe{\n\n",
      "id: 9\nevent: raro\nretry: x\n\n",
  };
  int n = 0;
  for (const auto& bytes : bad) {
    SCOPED_TRACE(bytes.substr(0, 60));
    script->send(bytes);
    // After each bad event, a valid call with a fresh id is answered, proving the same stream is
    // still being read.
    const std::string id = "ok" + std::to_string(++n);
    // Line ends of every kind, and the event name, do not matter.
    script->send("event: otro\r\ndata: " + call(id, "echo_tool", {{"text", id}}).dump() + "\r\r");
    EXPECT_EQ(answer(id)["success"], true);
  }
  // All thirteen bad events went through on the first connection.
  EXPECT_EQ(server->stream_connections(), 1) << "a skipped event must not reconnect";

  // An event beyond the decoder's cap breaks the stream: the channel reconnects and goes on.
  script->send("data: " + std::string((1 << 20) + 10, 'x') + "\n\n");
  connected(2);
  script->event(call("after", "echo_tool", {{"text", "y"}}));
  EXPECT_EQ(answer("after")["success"], true);
}

TEST_F(ChannelTest, StreamEventsReachTheStreamerWithTheirDefaults) {
  start();
  connected();
  // ping and hello record nothing. Defaults: monitor 1, control off, empty clipboard text, file
  // name "archivo", empty send_file fields. For control, 1 and "si" mean on and "" means off. The
  // "session" lines come from the owner's session callback, which writes to the same log.
  const std::vector<std::pair<Json, std::vector<std::string>>> table = {
      {{{"type", "ping"}}, {}},
      {{{"type", "hello"}}, {}},
      {{{"type", "set_monitor"}}, {"set_monitor 1"}},
      {{{"type", "set_monitor"}, {"monitor", 2}}, {"set_monitor 2"}},
      {{{"type", "set_monitor"}, {"monitor", "dos"}}, {"set_monitor \"dos\""}},
      {{{"type", "control"}}, {"control off"}},
      {{{"type", "control"}, {"on", 1}}, {"control on"}},
      {{{"type", "control"}, {"on", ""}}, {"control off"}},
      {{{"type", "control"}, {"on", "si"}}, {"control on"}},
      {{{"type", "input"}, {"kind", "move"}, {"nx", 0.5}},
       {"input {\"type\":\"input\",\"kind\":\"move\",\"nx\":0.5}"}},
      {{{"type", "clipboard_set"}}, {"clipboard_set "}},
      {{{"type", "clipboard_set"}, {"text", nullptr}}, {"clipboard_set "}},
      {{{"type", "clipboard_set"}, {"text", "hola ñ"}}, {"clipboard_set hola ñ"}},
      {{{"type", "clipboard_get"}}, {"clipboard_get"}},
      {{{"type", "recv_file"}}, {"recv_file archivo "}},
      {{{"type", "recv_file"}, {"name", ""}, {"token", "t1"}}, {"recv_file archivo t1"}},
      {{{"type", "recv_file"}, {"name", "a.txt"}, {"token", "t2"}}, {"recv_file a.txt t2"}},
      {{{"type", "send_file"}}, {"send_file  "}},
      {{{"type", "send_file"}, {"path", "/tmp/x"}, {"token", "t3"}}, {"send_file /tmp/x t3"}},
      {{{"type", "stream_start"}}, {"start", "session true"}},
      {{{"type", "stream_stop"}}, {"stop", "session false"}},
  };
  // Expected lines are concatenated in event order, so the streamer must see events in stream
  // order.
  std::vector<std::string> expected;
  for (const auto& [event, lines] : table) {
    script->event(event);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  // The wait is for at least the expected count, but the comparison is exact, so any extra line
  // also fails.
  ASSERT_TRUE(eventually([&] { return streamer_log->all().size() >= expected.size(); }))
      << ::testing::PrintToString(streamer_log->all());
  EXPECT_EQ(streamer_log->all(), expected);
}

TEST_F(ChannelTest, AStreamRunThatFailsEndsTheSession) {
  start();
  connected();
  script->event(Json{{"type", "stream_start"}});
  ASSERT_TRUE(eventually([&] { return streamer_log->all().size() >= 2; }));
  std::function<void()> failed;
  {
    std::lock_guard<std::mutex> l(streamer_log->mu);
    // The callback is copied under the log's mutex and called after releasing it, because calling
    // it appends to the same log.
    failed = streamer_log->run_failed;
  }
  ASSERT_TRUE(failed) << "the channel listens for failed runs";
  failed();  // as the stream's thread does
  // A failed run adds only "session false", with no stop of the streamer.
  EXPECT_EQ(streamer_log->all(), (std::vector<std::string>{"start", "session true", "session false"}));
}

TEST_F(ChannelTest, OnlyTheBackendsFlagAsksAndOnlyAnAcceptedCardRuns) {
  start();
  connected();
  script->event(call("yes", "echo_tool", {{"text", "a"}}, true));
  script->event(call("no", "flagged_tool", {{"path", "/etc"}}, true));
  auto yes = owner.card(1);
  auto no = owner.card(2);
  ASSERT_TRUE(yes && no);
  // Each entry in asked holds the tool name, its description and the compact JSON of the args,
  // joined by "|".
  EXPECT_EQ(owner.asked[0], "echo_tool|Repite un texto|{\"text\":\"a\"}");
  EXPECT_TRUE(results().empty()) << "nothing runs before the answer";
  // The decline is given before the acceptance, so each call's answer follows its own card, not
  // the order of the cards.
  no->set(false);
  yes->set(true);
  EXPECT_EQ(answer("yes")["result"]["echo"], "a");
  // A declined answer has exactly these three members and no result.
  EXPECT_EQ(answer("no"), (Json{{"command_id", "no"}, {"success", false}, {"error", "user_declined"}}));
  // Only the accepted call ran; flagged_tool never reached the tool.
  EXPECT_EQ(tool_calls().all(), std::vector<std::string>{"echo_tool:a"});
}

TEST_F(ChannelTest, WithoutAConfirmCallbackEveryFlaggedCallIsDeclined) {
  start(deps(), /*with_confirm=*/false);
  connected();
  script->event(call("c", "echo_tool", {{"text", "a"}}, true));
  EXPECT_EQ(answer("c")["error"], "user_declined");
  EXPECT_TRUE(tool_calls().all().empty());
}

TEST_F(ChannelTest, APendingCardOrASlowToolNeverHoldsUpTheStream) {
  start();
  connected();
  script->event(call("card", "echo_tool", {{"text", "tarde"}}, true));
  ASSERT_TRUE(owner.card(1));
  script->event(call("slow", "gate_tool", {{"label", "lento"}}));
  ASSERT_TRUE(tool_calls().wait_gate(1));
  // The control event is sent while a card is open and a tool is held at its gate. Its streamer
  // line shows that the stream is still read.
  script->event(Json{{"type", "control"}, {"on", true}});
  script->event(call("fast", "echo_tool", {{"text", "rapido"}}));
  EXPECT_EQ(answer("fast")["success"], true);
  EXPECT_TRUE(eventually([&] { return !streamer_log->all().empty(); }));
  // The gated call and the pending card have not posted yet.
  EXPECT_EQ(results().size(), 1u) << "only the fast call is answered so far";
  tool_calls().open_gate();
  EXPECT_EQ(answer("slow")["result"]["label"], "lento");
  owner.card(1)->set(true);
  EXPECT_EQ(answer("card")["result"]["echo"], "tarde");
}

TEST_F(ChannelTest, ARepeatedCommandRunsOnceAndShowsOneCard) {
  start();
  connected();
  // Back to back while the first is running.
  script->event(call("g", "gate_tool", {{"label", "1"}}));
  // The duplicate arrives while the first run is held at the gate, and it must not start a second
  // run.
  script->event(call("g", "gate_tool", {{"label", "1"}}));
  ASSERT_TRUE(tool_calls().wait_gate(1));
  // While its card is open, and after it was declined.
  script->event(call("d", "echo_tool", {{"text", "x"}}, true));
  // The duplicate arrives while the card is open, and it must not open a second card.
  script->event(call("d", "echo_tool", {{"text", "x"}}, true));
  ASSERT_TRUE(owner.card(1));
  tool_calls().open_gate();
  EXPECT_EQ(answers("g").size(), 1u);
  owner.card(1)->set(false);
  EXPECT_EQ(answer("d")["error"], "user_declined");
  // After completion.
  script->event(call("g", "gate_tool", {{"label", "1"}}));
  script->event(call("d", "echo_tool", {{"text", "x"}}, true));
  script->event(call("marker", "echo_tool", {{"text", "m"}}));
  answer("marker");
  EXPECT_EQ(answers("g").size(), 1u);
  EXPECT_EQ(answers("d").size(), 1u);
  EXPECT_EQ(owner.cards.size(), 1u);
  // The declined d never ran; gate_tool ran once, and the marker ran.
  EXPECT_EQ(tool_calls().all(), (std::vector<std::string>{"gate_tool:1", "echo_tool:m"}));
}

TEST_F(ChannelTest, ARepeatAfterAFailedPostSendsTheSameAnswerWithoutRunningAgain) {
  start();
  connected();
  // The server answers posts with 500. The channel records the failure and does not retry by
  // itself.
  server->set_status(500);  // the first answer is refused: logged, not retried by itself
  script->event(call("r", "echo_tool", {{"text", "1"}}));
  // The refused post is still recorded by the server, so it counts as an answer here.
  ASSERT_EQ(answers("r").size(), 1u);
  server->set_status(200);
  script->event(call("r", "echo_tool", {{"text", "1"}}));
  auto both = answers("r", 2);
  ASSERT_EQ(both.size(), 2u);
  // The repeat resends the stored answer. tool_calls below shows the tool did not run a second
  // time.
  EXPECT_EQ(both[0], both[1]);
  // The post succeeded this time, so a further repeat of "r" is dropped without posting.
  script->event(call("r", "echo_tool", {{"text", "1"}}));  // this time it arrived: dropped
  script->event(call("marker", "echo_tool", {{"text", "m"}}));
  answer("marker");
  EXPECT_EQ(answers("r").size(), 2u);
  EXPECT_EQ(tool_calls().all(), (std::vector<std::string>{"echo_tool:1", "echo_tool:m"}));
}

TEST_F(ChannelTest, ApprovalRequestsAreAnsweredOncePerSession) {
  // The owner's approval callback blocks until release_approvals(), keeping sessions s1 and 7
  // waiting.
  owner.hold_approvals = true;
  start();
  connected();
  script->event(Json{{"type", "approval_request"}, {"operator", "ana@example.com"}});
  script->event(Json{{"type", "approval_request"}, {"session_id", "s1"}, {"operator", "ana@example.com"}});
  script->event(Json{{"type", "approval_request"}, {"session_id", "s1"}, {"operator", "ana@example.com"}});
  // A numeric session id is accepted and echoed back as the number 7.
  script->event(Json{{"type", "approval_request"}, {"session_id", 7}});
  ASSERT_TRUE(eventually([&] { return owner.approvals_asked() >= 2; }));
  ASSERT_TRUE(server->wait_for([&] { return posts("/v1/agents/approval").size() >= 1; }));
  // The request with no session id was refused at once with a null session_id, without calling the
  // owner.
  EXPECT_EQ(posts("/v1/agents/approval")[0], (Json{{"session_id", nullptr}, {"approved", false}}))
      << "no session id: refused without asking";
  owner.release_approvals();
  ASSERT_TRUE(server->wait_for([&] { return posts("/v1/agents/approval").size() >= 3; }));
  // The pause gives a stray fourth post time to arrive before the exact count below.
  std::this_thread::sleep_for(200ms);
  auto sent = posts("/v1/agents/approval");
  ASSERT_EQ(sent.size(), 3u) << "a repeat for a waiting session joins it";
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json{{"session_id", "s1"}, {"approved", true}}),
            sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json{{"session_id", 7}, {"approved", true}}),
            sent.end());
  std::lock_guard<std::mutex> l(owner.mu);
  std::vector<std::string> asked = owner.approvals;
  std::sort(asked.begin(), asked.end());
  // "|7" shows that the missing operator was passed as empty text.
  EXPECT_EQ(asked, (std::vector<std::string>{"ana@example.com|s1", "|7"}))
      << "a missing operator is passed as empty text";
}

TEST_F(ChannelTest, BackoffDoublesToAMinuteAndAStreamThatLivedResetsIt) {
  // Connections 1, 2 and 4 close at once (a listener evicted at once counts as a failure);
  // connection 3 lives past the short-life bound and then ends cleanly.
  script->on_connect = [&](int n, RawConnection& conn) {
    conn.start_event_stream();
    if (n == 3) {
      clock.advance(5s);
      return false;
    }
    return n >= 5;
  };
  start();
  // After connection 1 the sleep is 2 s, after connection 2 it doubles to 4 s, and after
  // connection 3 (which lived) it resets to 2 s.
  ASSERT_TRUE(clock.wait_for_sleeps(3));
  connected(4);
  auto s = clock.sleeps();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(s.begin(), s.begin() + 3),
            (std::vector<std::chrono::milliseconds>{2s, 4s, 2s}));
  client.reset();

  // A backend that refuses: 2, 4, 8, 16, 32, then 60 s for good.
  base::ManualClock refused{true};
  PresenceDeps d = deps();
  d.clock = &refused;
  // A server is created and destroyed just to obtain a URL on whose port nothing listens.
  auto gone = std::make_unique<RawHttpServer>("/y", nullptr);
  std::string dead_url = gone->url();
  gone.reset();  // nothing listens there any more
  PresenceClient c(dead_url, "t", "m", {}, {}, {}, {}, d);
  c.start();
  // Eight sleeps: doubling from 2 s reaches 32 s, the next step is capped at 60 s, and it stays
  // there.
  ASSERT_TRUE(refused.wait_for_sleeps(8));
  c.stop();
  ASSERT_TRUE(c.join(10s));
  auto r = refused.sleeps();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(r.begin(), r.begin() + 8),
            (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

TEST_F(ChannelTest, ASilentConnectionIsBrokenAfterTheIdleLimitButKeepAlivesKeepItOpen) {
  // Connection 1 drips one byte per 1.2 s (below one byte a second on average) for 4 s, then
  // goes silent without closing, as a dropped NAT mapping would.
  script->on_connect = [&](int n, RawConnection& conn) {
    conn.start_event_stream();
    // Connections other than the first run the default queue loop.
    if (n != 1) return true;
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1200ms);
      // Four newline bytes over 4.8 s is below 1 B/s. Each gap of 1.2 s is shorter than the 3 s
      // idle limit.
      if (!conn.write("\n")) return false;
    }
    // A predicate that never returns true keeps the connection open and silent.
    conn.hold([] { return false; });
    return false;
  };
  PresenceDeps d = deps();
  // The limit measures silence, not throughput: the drip above keeps it from expiring.
  d.idle_timeout = 3s;
  start(d);
  connected();
  // At 4.5 s the drip has just ended. The first stream must still be the only one, with no backoff
  // yet.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(server->stream_connections(), 1) << "keep-alives below 1 B/s broke the stream";
  EXPECT_TRUE(clock.sleeps().empty());
  connected(2);
  ASSERT_FALSE(clock.sleeps().empty());
  // After 3 s of silence the stream breaks, and the first backoff is 2 s, the same as for a read
  // error.
  EXPECT_EQ(clock.sleeps()[0], 2s) << "a silent stream is a read error";
}

TEST_F(ChannelTest, StopEndsAnIdleStreamAndABackoffSleepAtOnce) {
  start();
  connected();
  // Stop must end a read that is waiting on an open, quiet stream.
  client->stop();
  EXPECT_TRUE(client->join(5s)) << "the open read must end without waiting for a keep-alive";

  // With this clock the channel's backoff sleep blocks. wait_for_sleepers(1) confirms the channel
  // is inside it before stop().
  base::ManualClock manual;  // sleeps until told
  PresenceDeps d = deps();
  d.clock = &manual;
  auto gone = std::make_unique<RawHttpServer>("/y", nullptr);
  std::string dead_url = gone->url();
  gone.reset();
  PresenceClient c(dead_url, "t", "m", {}, {}, {}, {}, d);
  c.start();
  ASSERT_TRUE(manual.wait_for_sleepers(1));
  c.stop();
  EXPECT_TRUE(c.join(5s));
}

TEST_F(ChannelTest, StopAbandonsOpenCardsAndAwaitsRunningToolsWithoutPosting) {
  start();
  connected();
  script->event(call("card", "echo_tool", {{"text", "x"}}, true));
  script->event(call("slow", "gate_tool", {{"label", "z"}}));
  ASSERT_TRUE(owner.card(1));
  ASSERT_TRUE(tool_calls().wait_gate(1));
  client->stop();
  // join returns false within 300 ms because gate_tool is still held at its gate.
  EXPECT_FALSE(client->join(300ms)) << "a running tool is awaited";
  EXPECT_EQ(owner.abandoned, 1);
  // After stop, set() on the abandoned card returns false and the answer is ignored.
  EXPECT_FALSE(owner.card(1)->set(true)) << "a late answer is ignored";
  tool_calls().open_gate();
  EXPECT_TRUE(client->join(10s));
  // Even the gate tool that finished after stop() posts no result.
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(tool_calls().all(), std::vector<std::string>{"gate_tool:z"});
}

}  // namespace
}  // namespace tavro_agent::testing
