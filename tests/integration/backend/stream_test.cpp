// Chat turns over real loopback HTTP: decoding, refusals, pauses for tool results, cancellation.
#include <future>

#include "assistant.h"
#include "fixture.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// Each test starts signed in with a fresh conversation on machine "m1". Tests that read turns()[0]
// or turn_status(0) start a single turn, so index 0 is that turn.
class TurnTest : public BackendTest {
 protected:
  // The base SetUp must run first so that client and server exist. Signing in comes before
  // start_conversation so the conversation is created by the signed-in client.
  void SetUp() override {
    BackendTest::SetUp();
    signed_in();
    conversation = client->start_conversation("m1");
  }
  // Builds a successful, user-approved answer to a tool_call event by echoing that event's
  // tool_call_id; the result payload is moved in.
  Json ran(const Json& call, Json result) {
    return {{"tool_call_id", call["tool_call_id"]},
            {"success", true},
            {"result", std::move(result)},
            {"approved_by_user", true}};
  }
  // Set by SetUp for every test; it stays 0 only before SetUp runs.
  int64_t conversation = 0;
};

// The script mixes stream lines that must never surface: a comment line, an empty data line,
// malformed JSON, a JSON array and a JSON string. Only the two object events reach next(), and
// they arrive in script order.
TEST_F(TurnTest, OnlyJsonObjectsReachTheConsumer) {
  server->script_next_turn(
      {{"events",
        {": comment\n\n", "data:\n\n", "data: {not json\n\n", "data: [1, 2]\n\n",
         "data: \"text\"\n\n", Json{{"type", "message"}, {"content", "hola"}},
         Json{{"type", "done"}}}}});
  auto turn = client->stream_message(conversation, "hola", "programmer");
  auto a = turn.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Json({{"type", "message"}, {"content", "hola"}}));
  auto b = turn.next();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["type"], "done");
  EXPECT_FALSE(turn.next());  // the backend closed the stream

  // turns() holds the request bodies the server received. No attachments were passed, so the empty
  // list still has to arrive as an array.
  auto t = server->turns()[0];
  EXPECT_EQ(t["content"], "hola");
  EXPECT_EQ(t["agent_mode"], "programmer");
  EXPECT_EQ(t["attachments"], Json::array());  // sent as an empty array
}

// Each attachment is given as a (name, mime, data) triple and must arrive as an object with
// exactly those three keys.
TEST_F(TurnTest, AttachmentsAreSentInOrder) {
  server->script_next_turn({{"events", {Json{{"type", "done"}}}}});
  auto turn = client->stream_message(conversation, "mira", "support",
                                     {{"a.png", "image/png", "iVBORw0KGgo="}});
  // Draining to the end lets the turn finish before the recorded request is checked.
  while (turn.next()) {
  }
  EXPECT_EQ(server->turns()[0]["attachments"],
            Json::parse(R"([{"name":"a.png","mime":"image/png","data":"iVBORw0KGgo="}])"));
}

// A reply that is not an event stream makes stream_message throw instead of returning a turn. A
// non-2xx status gives HttpStatusError with the status and body. A 200 with a plain JSON body
// gives BadResponseError.
TEST_F(TurnTest, ResponseThatIsNotAnEventStreamFailsTheCall) {
  server->script_next_turn({{"response", {{"status", 429}, {"body", {{"detail", "limite"}}}}}});
  try {
    client->stream_message(conversation, "hola");
    // Reached only if the 429 reply did not throw.
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_NE(e.body().find("limite"), std::string::npos);
  }
  server->script_next_turn({{"response", {{"status", 200}, {"body", {{"ok", true}}}}}});
  EXPECT_THROW(client->stream_message(conversation, "hola"), BadResponseError);
  EXPECT_THROW(client->stream_message(999, "hola"), HttpStatusError);  // unknown conversation
}

TEST_F(TurnTest, ScriptedTurnWithTwoToolCallsPausesForEachResult) {
  Json first = {{"type", "tool_call"},
                {"tool_call_id", "c1"},
                {"tool_name", "list_processes"},
                {"args", {{"limit", 5}}}};
  Json second = {{"type", "tool_call"},
                 {"tool_call_id", "c2"},
                 {"tool_name", "read_file"},
                 {"args", {{"path", "/etc/hostname"}}},
                 {"requires_confirm", false}};
  server->script_next_turn(
      {{"events",
        {Json{{"type", "trace"}, {"summary", "s"}, {"scope", "x"}}, first,
         Json{{"type", "message"}, {"content", "uno"}}, second,
         Json{{"type", "message"}, {"content", "dos"}}, Json{{"type", "done"}}}}});
  auto turn = client->stream_message(conversation, "dos cosas");
  // The trace event comes before the first tool call and needs no answer.
  EXPECT_EQ((*turn.next())["type"], "trace");
  auto c1 = turn.next();
  EXPECT_EQ(*c1, first);
  // The backend now waits; nothing else is sent until the result arrives.
  ASSERT_TRUE(eventually([&] { return turn_status(0) == "waiting_tool"; }));
  // Posting the result releases the backend, so the next event ("uno") becomes readable.
  client->post_tool_result(ran(*c1, {{"processes", Json::array()}}));
  EXPECT_EQ((*turn.next())["content"], "uno");
  auto c2 = turn.next();
  EXPECT_EQ((*c2)["tool_call_id"], "c2");
  ASSERT_TRUE(eventually([&] { return turn_status(0) == "waiting_tool"; }));
  client->post_tool_result(ran(*c2, {{"content", "pc"}}));
  EXPECT_EQ((*turn.next())["content"], "dos");
  EXPECT_EQ((*turn.next())["type"], "done");
  // The backend records the end just after writing "done".
  EXPECT_TRUE(eventually([&] { return turn_status(0) == "done"; })) << turn_status(0);
  // posted() keeps tool results in arrival order, one per call, so c1 must come before c2.
  auto results = server->posted()["tool_results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["tool_call_id"], "c1");
  EXPECT_EQ(results[1]["tool_call_id"], "c2");
}

// Long outputs are shortened by characters: a cut inside a letter would break the event.
TEST(AssistantSummary, ShortensLongOutputsByCharacters) {
  // This is a two-byte UTF-8 character, so the 400 copies below make 800 bytes. A limit counted in
  // bytes could split one of them.
  const std::string enye = "\xC3\xB1";
  std::string text;
  for (int i = 0; i < 400; ++i) text += enye;
  // Each case gives a tool, its result, and how many characters must be kept before "...": 200 for
  // file content and 300 for shell stdout.
  struct Case {
    const char* tool;
    Json result;
    size_t chars;
  } cases[] = {
      {"read_file", {{"path", "/x"}, {"total_lines", 1}, {"content", text}}, 200},
      {"execute_shell_command", {{"exit_code", 0}, {"stdout", text}}, 300},
  };
  for (const Case& c : cases) {
    radaduv::devserver::PlannedCall call;
    call.tool_name = c.tool;
    std::string s = radaduv::devserver::summarise(call, {{"success", true}, {"result", c.result}});
    EXPECT_TRUE(base::is_valid_utf8(s)) << c.tool;
    std::string cut;
    for (size_t i = 0; i < c.chars; ++i) cut += enye;
    // For read_file, 200 copies followed by "..." must appear, while 201 copies in a row must not.
    // So exactly 200 characters (400 bytes) survive, and then the ellipsis follows.
    EXPECT_NE(s.find(cut + "..."), std::string::npos) << c.tool;
    EXPECT_EQ(s.find(cut + enye), std::string::npos) << c.tool;
  }
}

// The scripted assistant: a request with two asks, each a tool call, summarised in Spanish.
TEST_F(TurnTest, AssistantRunsToolsAndSummarisesTheirResults) {
  // No script is queued, so the server's assistant chooses the plan, the tool calls and the final
  // message itself.
  auto turn = client->stream_message(conversation, "Lista los procesos y dime cuánto disco queda");
  std::vector<std::string> types;
  std::vector<Json> calls;
  Json message, usage;
  // Each tool_call is answered as soon as it arrives, because the backend waits for the result
  // before it continues. The loop breaks on "done" instead of waiting for the stream to close.
  while (auto ev = turn.next()) {
    std::string type = (*ev)["type"];
    types.push_back(type);
    if (type == "tool_call") {
      calls.push_back(*ev);
      if ((*ev)["tool_name"] == "list_processes") {
        // Two processes are reported, so the summary must say there are 2 and show firefox with
        // 12.5%.
        client->post_tool_result(
            ran(*ev, {{"sorted_by", "cpu"},
                      {"processes",
                       {{{"pid", 1}, {"name", "firefox"}, {"cpu_percent", 12.5}},
                        {{"pid", 2}, {"name", "bash"}, {"cpu_percent", 0.5}}}}}));
      } else {
        // Any other tool gets a disk result. The summary is expected to print the 42.25 GB free as
        // "42.2".
        client->post_tool_result(ran(
            *ev, {{"disks", {{{"mountpoint", "/"}, {"total_gb", 100.0}, {"free_gb", 42.25}}}}}));
      }
    }
    if (type == "message") message = *ev;
    if (type == "usage") usage = *ev;
    if (type == "done") break;
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool_name"], "list_processes");
  EXPECT_EQ(calls[0]["requires_confirm"], false);
  EXPECT_EQ(calls[1]["tool_name"], "get_system_inventory");
  EXPECT_EQ(types.front(), "plan");
  EXPECT_NE(std::find(types.begin(), types.end(), "trace"), types.end());
  std::string text = message["content"];
  EXPECT_NE(text.find("Hay 2 procesos"), std::string::npos) << text;
  EXPECT_NE(text.find("firefox (12.5%)"), std::string::npos) << text;
  EXPECT_NE(text.find("/ tiene 42.2 GB libres"), std::string::npos) << text;
  // The usage event must report a positive count that matches the period total the account shows
  // in me().
  EXPECT_GT(usage["used"].get<int64_t>(), 0);
  EXPECT_EQ(usage["used"], client->me()["tokens_used_period"]);

  // Both tool calls are recorded as actions. The inventory call came second, so it is listed
  // first.
  auto actions = client->list_my_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["tool_name"], "get_system_inventory");  // newest first
  EXPECT_EQ(actions[0]["status"], "done");
}

TEST_F(TurnTest, DeleteRequestAsksForConfirmationAndReportsADecline) {
  // The path contains a space and must still arrive as a single argument, unsplit.
  auto turn = client->stream_message(conversation, "borra el fichero /tmp/Informe Final.txt");
  std::optional<Json> call, message;
  while (auto ev = turn.next()) {
    if ((*ev)["type"] == "tool_call") {
      call = *ev;
      // A decline is an unsuccessful, unapproved result with error "user_declined". The reply must
      // then say the deletion was cancelled ("cancelada").
      client->post_tool_result({{"tool_call_id", (*ev)["tool_call_id"]},
                                {"success", false},
                                {"error", "user_declined"},
                                {"approved_by_user", false}});
    }
    if ((*ev)["type"] == "message") message = *ev;
    if ((*ev)["type"] == "done") break;
  }
  ASSERT_TRUE(call && message);
  EXPECT_EQ((*call)["tool_name"], "delete_path");
  EXPECT_EQ((*call)["args"], Json({{"path", "/tmp/Informe Final.txt"}}));
  EXPECT_EQ((*call)["requires_confirm"], true);
  EXPECT_NE((*message)["content"].get<std::string>().find("cancelada"), std::string::npos);
}

TEST_F(TurnTest, CancellationClosesTheConnectionAndTheBackendSeesIt) {
  base::CancellationToken token;
  // The token is passed as the last argument, so the mode and the empty attachment list must be
  // given explicitly.
  auto turn = client->stream_message(conversation, "lista los procesos", "support", {}, token);
  std::optional<Json> ev;
  // Reads until the first tool_call, which leaves the backend parked waiting for a result.
  while ((ev = turn.next()) && (*ev)["type"] != "tool_call") {
  }
  ASSERT_TRUE(ev);
  // The consumer waits for the next event; the backend waits for a result that never comes.
  auto reader = std::async(std::launch::async, [&] { return turn.next(); });
  // This waits until the backend is really waiting, so the cancel hits a blocked read rather than
  // racing the request.
  ASSERT_TRUE(eventually([&] { return turn_status(0) == "waiting_tool"; }));
  // Cancelling makes the blocked next() throw Cancelled and closes the connection. The backend
  // then records the turn as client_closed.
  token.cancel();
  EXPECT_THROW(reader.get(), Cancelled);
  EXPECT_TRUE(eventually([&] { return turn_status(0) == "client_closed"; })) << turn_status(0);
}

TEST_F(TurnTest, ClosingFromAnotherThreadEndsTheTurn) {
  auto turn = client->stream_message(conversation, "lista los procesos");
  std::optional<Json> ev;
  while ((ev = turn.next()) && (*ev)["type"] != "tool_call") {
  }
  auto reader = std::async(std::launch::async, [&] { return turn.next(); });
  ASSERT_TRUE(eventually([&] { return turn_status(0) == "waiting_tool"; }));
  // Unlike cancellation, close() makes the blocked next() return empty instead of throwing. Every
  // later next() stays empty as well.
  turn.close();
  EXPECT_FALSE(reader.get());  // closed by the consumer: the stream just ends
  EXPECT_FALSE(turn.next());
  EXPECT_TRUE(eventually([&] { return turn_status(0) == "client_closed"; })) << turn_status(0);
}

TEST_F(TurnTest, DestroyingTheStreamBetweenEventsClosesIt) {
  {
    // The turn is destroyed after its tool_call with no result posted, so the backend is waiting
    // when the connection drops.
    auto turn = client->stream_message(conversation, "lista los procesos");
    while (auto ev = turn.next())
      if ((*ev)["type"] == "tool_call") break;
  }
  EXPECT_TRUE(eventually([&] { return turn_status(0) == "client_closed"; })) << turn_status(0);
}

}  // namespace
}  // namespace tavro_agent::testing
