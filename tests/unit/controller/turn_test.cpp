// Chat turns and their tool calls against the reference backend.

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

Json call(const std::string& id, const std::string& tool, Json args, bool requires_confirm) {
  Json c = Json::object();
  c["type"] = "tool_call";
  c["tool_call_id"] = id;
  c["tool_name"] = tool;
  c["args"] = std::move(args);
  c["requires_confirm"] = requires_confirm;
  return c;
}

const Json kDone = Json{{"type", "done"}};

// Each scripted stream event maps to zero or more UI events, in order. A trace passes through and
// also sets the busy label to its summary. A plan without tasks gets an empty list. Usage gains a
// limit of 0. A message becomes an assistant bubble. An unknown type is dropped. An error's
// "error" field becomes "message". A null summary becomes empty strings. Anything scripted after
// done is dropped.
TEST_F(ControllerTest, TurnEventsBecomeUiEventsInOrder) {
  web_app::Api& a = start_signed_in();
  // Drops the sign-in events, so rest() below starts with the turn's own events.
  window.skip_all();
  std::string long_summary;
  // 100 characters of two bytes each, so a cut at 60 only matches head_chars if the label is cut
  // by characters, not by bytes.
  for (int i = 0; i < 100; ++i) long_summary += "á";
  turn(a, Json::array({
              Json{{"type", "trace"}, {"summary", long_summary}, {"scope", "tool"}},
              Json{{"type", "plan"}},
              Json{{"type", "plan"}, {"tasks", Json::array({Json{{"title", "t"}}})}},
              Json{{"type", "usage"}, {"used", 12}},
              Json{{"type", "message"}, {"content", "Listo."}},
              Json{{"type", "algo_nuevo"}, {"x", 1}},
              Json{{"type", "error"}, {"error", "cuota agotada"}},
              Json{{"type", "trace"}, {"summary", nullptr}},
              kDone,
              Json{{"type", "message"}, {"content", "tras done"}},
          }));
  // The expected list ends with two empty-label busy events. Waiting for just one could read
  // rest() before the turn has finished.
  ASSERT_TRUE(window.wait_until([](const std::vector<Json>& evs) {
    return evs.size() >= 2 && evs.back() == Json{{"type", "busy"}, {"label", ""}} &&
           evs[evs.size() - 2]["type"] == "busy" && evs[evs.size() - 2]["label"] == "";
  }));
  // Dumping each event to a string makes the comparison check key order as well as values.
  std::vector<std::string> got;
  for (const auto& e : window.rest()) got.push_back(e.dump());
  // head_chars keeps the first 60 characters, which here is 120 bytes.
  const std::string label60 = base::head_chars(long_summary, 60);
  // The first event is the "Pensando" busy label, set as the turn starts, before any stream event
  // is handled.
  std::vector<std::string> want = {
      R"({"type":"busy","label":"Pensando"})",
      Json{{"type", "trace"}, {"summary", long_summary}, {"scope", "tool"}}.dump(),
      Json{{"type", "busy"}, {"label", label60}}.dump(),
      R"({"type":"plan","tasks":[]})",
      R"({"type":"plan","tasks":[{"title":"t"}]})",
      R"({"type":"usage","used":12,"limit":0})",
      R"({"type":"bubble","role":"assistant","text":"Listo."})",
      R"({"type":"error","message":"cuota agotada"})",
      R"({"type":"trace","summary":"","scope":""})",
      R"({"type":"busy","label":""})",
      R"({"type":"busy","label":""})",
  };
  EXPECT_EQ(got, want);
  // Counts characters, confirming the label was not cut inside a two-byte character.
  EXPECT_EQ(base::char_count(label60), 60u);
}

// A tool name the controller does not know is answered with a failed result and approved_by_user
// false. No card is shown, even though the backend flagged the call for confirmation.
TEST_F(ControllerTest, UnknownToolIsAnsweredWithoutAsking) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "no_existe", Json::object(), true), kDone}));
  // Blocks until the backend has received one tool result, then returns all results as an array.
  Json results = wait_tool_results(1);
  EXPECT_EQ(results[0].dump(),
            R"({"tool_call_id":"c1","success":false,"error":"Tool desconocida: no_existe","approved_by_user":false})");
  EXPECT_TRUE(wait_turn_status("done"));
  // No event of any kind asked the user.
  for (const auto& e : window.events()) EXPECT_NE(e["type"], "confirm");
}

// In auto mode both calls carry the confirm flag, but only delete_path gets a card. The shell
// command runs straight away and counts as approved.
TEST_F(ControllerTest, AutoModeAsksOnlyForDestructiveTools) {
  web_app::Api& a = start_signed_in(/*auto_mode=*/true);
  turn(a, Json::array({call("c1", "execute_shell_command", Json{{"command", "ls"}}, true),
                       call("c2", "delete_path", Json{{"path", "/tmp/x"}}, true), kDone}));
  // The card's id is the tool_call_id, and it carries the tool's description and the call's args
  // unchanged.
  Json card = window.next("confirm");
  EXPECT_EQ(card.dump(),
            R"({"type":"confirm","id":"c2","tool_name":"delete_path","description":"Elimina una ruta","args":{"path":"/tmp/x"}})");
  // The shell command ran without a card before the delete was asked for.
  Json results = wait_tool_results(1);
  EXPECT_EQ(results[0].dump(),
            R"({"tool_call_id":"c1","success":true,"result":{"success":true,"stdout":"ok"},"approved_by_user":true})");
  // Approving the card lets the delete run. Its result is the second one the backend receives.
  a.confirm("c2", true);
  // The delete ran but failed, so the outer success is true and the runner's failure sits in
  // "result".
  results = wait_tool_results(2);
  // The tool's own failure travels inside a ran result.
  EXPECT_EQ(results[1].dump(),
            R"({"tool_call_id":"c2","success":true,"result":{"success":false,"error":"No existe: /tmp/x"},"approved_by_user":true})");
  // tool_log records each run as "tool:argument", in the order the runners were called.
  EXPECT_EQ(tool_log().snapshot(),
            (std::vector<std::string>{"execute_shell_command:ls", "delete_path:/tmp/x"}));
}

// With the backend's flag false, even a delete runs without a card outside auto mode, and the
// result says approved_by_user true.
TEST_F(ControllerTest, CallWithoutTheBackendsFlagRunsWithoutAskingEvenForDeletes) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "delete_path", Json{{"path", "p"}}, false), kDone}));
  EXPECT_EQ(wait_tool_results(1)[0]["approved_by_user"], true);
  for (const auto& e : window.events()) EXPECT_NE(e["type"], "confirm");
}

// Declining posts a user_declined failure with approved_by_user false and a trace with scope
// "agent". The runner is never called.
TEST_F(ControllerTest, DeclinedCallIsTracedAndPostedWithoutRunning) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c9", "delete_path", Json{{"path", "/x"}}, true), kDone}));
  EXPECT_EQ(window.next("confirm")["id"], "c9");
  a.confirm("c9", false);
  EXPECT_EQ(window.next("trace").dump(),
            R"({"type":"trace","summary":"Accion cancelada por el usuario: delete_path","scope":"agent"})");
  EXPECT_EQ(wait_tool_results(1)[0].dump(),
            R"({"tool_call_id":"c9","success":false,"error":"user_declined","approved_by_user":false})");
  EXPECT_TRUE(tool_log().snapshot().empty());
  // The id was already answered, so this approval neither runs the tool nor posts a second result.
  a.confirm("c9", true);  // already answered: nothing happens
  EXPECT_TRUE(wait_turn_status("done"));
  // Still one result, so the late approval posted nothing.
  EXPECT_EQ(tool_results().size(), 1u);
}

// echo_tool rejects an unexpected argument ("sobra") and a null argument object. Each failure is
// posted as a failed result that still counts as approved, with no "result" key.
TEST_F(ControllerTest, RunnerThatRaisesPostsItsErrorAsApproved) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "echo_tool", Json{{"text", "a"}, {"sobra", 1}}, false),
                       call("c2", "echo_tool", nullptr, false), kDone}));
  Json results = wait_tool_results(2);
  for (const auto& r : results) {
    EXPECT_EQ(r["success"], false) << r;
    EXPECT_EQ(r["approved_by_user"], true) << r;
    EXPECT_FALSE(r["error"].get<std::string>().empty()) << r;
    // Checks both the exact keys and their order in the posted result.
    EXPECT_EQ(std::vector<std::string>({"tool_call_id", "success", "error", "approved_by_user"}),
              [&] { std::vector<std::string> k; for (auto& [key, v] : r.items()) k.push_back(key); return k; }());
  }
  // The first error names the unexpected key; the second names the missing "text".
  EXPECT_NE(results[0]["error"].get<std::string>().find("sobra"), std::string::npos) << results[0];
  EXPECT_NE(results[1]["error"].get<std::string>().find("text"), std::string::npos) << results[1];
  // A tool's failure never reaches the page as an error.
  for (const auto& e : window.events()) EXPECT_NE(e["type"], "error") << e;
}

// Stopping while a card is open ends the turn with a stop bubble and an empty busy label. The
// turn's status becomes client_closed, and a later approval of that card runs nothing.
TEST_F(ControllerTest, StopDuringConfirmCardEndsTurnAndIgnoresTheLateAnswer) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "delete_path", Json{{"path", "/x"}}, true), kDone}));
  window.next("confirm");
  a.stop();
  EXPECT_EQ(window.next("bubble").dump(),
            R"({"type":"bubble","role":"assistant","text":"⏹ Ejecución detenida."})");
  EXPECT_EQ(window.next("busy")["label"], "");
  a.confirm("c1", true);
  EXPECT_TRUE(wait_turn_status("client_closed"));
  // Gives a late approval time to reach a runner or post a result, so the empty checks below mean
  // something.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(tool_log().snapshot().empty());
  EXPECT_TRUE(tool_results().empty());
}

// Each loop round leaves a turn that is waiting on a card, once by starting a new conversation and
// once by resuming the first one. Either way the turn must end as client_closed without running
// the tool.
TEST_F(ControllerTest, LeavingTheConversationStopsItsTurnWaitingOnACard) {
  web_app::Api& a = start_signed_in();
  // Taken before the loop so the "resume" round goes back to the conversation the turns started
  // in.
  const long long first = *a.conversation_id();
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"new conversation", [&] { a.new_conversation(); }},
      {"resume", [&] { a.resume(first); }},
  };
  int n = 0;
  for (const auto& [how, leave] : ways) {
    SCOPED_TRACE(how);
    // A new id each round, so a leftover card from the first round cannot satisfy the second
    // round's check.
    const std::string id = "c" + std::to_string(++n);
    turn(a, Json::array({call(id, "delete_path", Json{{"path", "/x"}}, true), kDone}));
    EXPECT_EQ(window.next("confirm")["id"], id);
    leave();
    // The empty busy label is the sign that the left turn actually ended.
    EXPECT_EQ(window.next("busy")["label"], "") << "the turn never ended";
    EXPECT_TRUE(wait_turn_status("client_closed"));
    a.confirm(id, true);  // the card is gone from the page; a late answer does nothing
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(tool_log().snapshot().empty());
  EXPECT_TRUE(tool_results().empty());
  // The stop notice would land in the conversation the user went to.
  for (const auto& e : window.events())
    EXPECT_NE(e.value("text", Json("")), "⏹ Ejecución detenida.");
}

// slow_tool blocks inside its runner until released. A stop while it runs lets the runner finish,
// as "slow_tool:done" shows, but its result is never posted.
TEST_F(ControllerTest, StopDuringRunningToolDropsItsResult) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "slow_tool", Json::object(), false), kDone}));
  ASSERT_TRUE(tool_log().wait_slow_started());
  a.stop();
  EXPECT_EQ(window.next("bubble")["text"], "⏹ Ejecución detenida.");
  tool_log().release_slow_tool();
  // eventually() polls until the condition holds or gives up.
  ASSERT_TRUE(eventually([] {
    auto calls = tool_log().snapshot();
    return !calls.empty() && calls.back() == "slow_tool:done";
  }));
  // Leaves time for a post that would follow the runner's return.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tool_results().empty());
}

// The backend refuses the stream with a 503. The turn reports an error whose text contains the
// status, and then clears the busy label.
TEST_F(ControllerTest, RefusedStreamEndsTurnWithItsErrorText) {
  web_app::Api& a = start_signed_in();
  window.skip_all();
  server->script_next_turn(Json{{"response", Json{{"status", 503},
                                                  {"content_type", "application/json"},
                                                  {"body", R"({"detail":"ocupado"})"}}}});
  a.send("hola");
  Json err = window.next("error");
  EXPECT_NE(err["message"].get<std::string>().find("503"), std::string::npos) << err;
  EXPECT_EQ(window.next("busy")["label"], "");
}

// Pasted images become chips with increasing ids. A chip removed before sending is not sent. The
// attachments go with the next turn only, and removed ids are not reused.
TEST_F(ControllerTest, AttachmentsGoWithTheNextTurnOnly) {
  web_app::Api& a = start_signed_in();
  // An empty name falls back to "imagen.png", and the mime comes from the data URL.
  Json chip = a.add_pasted_image("", "data:image/jpeg;base64,aG9sYQ==");
  EXPECT_EQ(chip.dump(), R"({"id":1,"name":"imagen.png","mime":"image/jpeg","size":4,"kind":"image"})");
  // Chip 2, removed on the next line, so the first turn carries only chip 1.
  a.add_pasted_image("b.png", "data:;base64,eA==");
  a.remove_attachment(2);
  turn(a, Json::array({kDone}), "mira");
  ASSERT_TRUE(wait_turn_status("done"));
  turn(a, Json::array({kDone}), "otra");
  ASSERT_TRUE(eventually([&] {
    Json t = server->turns();
    return t.size() == 2 && t[1]["status"] == "done";
  }));
  Json turns = server->turns();
  EXPECT_EQ(turns[0]["content"], "mira");
  // "support" is the mode sent when set_mode was never called.
  EXPECT_EQ(turns[0]["agent_mode"], "support");
  EXPECT_EQ(turns[0]["attachments"].dump(),
            R"([{"name":"imagen.png","mime":"image/jpeg","data":"aG9sYQ=="}])");
  EXPECT_TRUE(turns[1]["attachments"].empty()) << turns[1];
  // The counter kept going past the removed chip 2 and the two sent turns, so the next id is 3.
  EXPECT_EQ(a.add_pasted_image("c", "data:image/png;base64,eA==")["id"], 3);
}

// A mode chosen before a turn is sent with that turn.
TEST_F(ControllerTest, AgentModeAppliesFromTheNextTurn) {
  web_app::Api& a = start_signed_in();
  a.set_mode("programmer");
  turn(a, Json::array({kDone}));
  ASSERT_TRUE(wait_turn_status("done"));
  EXPECT_EQ(server->turns()[0]["agent_mode"], "programmer");
}

// One user message plus 29 answers makes 30 stored messages. Resuming replays the last 20, which
// are the answers m10 to m29; the user's message and m1 to m9 are left out.
TEST_F(ControllerTest, ResumeReplaysTheLastTwentyMessages) {
  web_app::Api& a = start_signed_in();
  Json events = Json::array();
  for (int i = 1; i <= 29; ++i) events.push_back(Json{{"type", "message"}, {"content", "m" + std::to_string(i)}});
  events.push_back(kDone);
  turn(a, events, "primero");  // the user's message plus 29 answers: 30 messages
  ASSERT_TRUE(wait_turn_status("done"));
  long long cid = *a.conversation_id();
  a.new_conversation();
  // new_conversation changes the id once the backend has answered, so the test polls for that.
  ASSERT_TRUE(eventually([&] { return a.conversation_id() != cid; }));
  window.skip_all();
  a.resume(cid);
  // wait_until sees every recorded event, including the skipped ones. m29 appears once from the
  // original turn and once from the replay, so a count of 2 means the replay reached its end.
  ASSERT_TRUE(window.wait_until([](const std::vector<Json>& evs) {
    int n = 0;
    for (auto& e : evs) n += e["type"] == "bubble" && e["text"] == "m29";
    return n == 2;
  }));
  std::vector<std::string> texts;
  for (const auto& e : window.rest()) {
    EXPECT_EQ(e["type"], "bubble");
    EXPECT_EQ(e["role"], "assistant");
    texts.push_back(e["text"]);
  }
  // 30 messages cut to the last 20: indices 10 to 29, that is m10 to m29.
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_EQ(texts.front(), "m10");
  EXPECT_EQ(texts.back(), "m29");
  EXPECT_EQ(*a.conversation_id(), cid);
}

// Resuming an id the backend does not know reports an error starting with "Reanudar: ". The
// controller still switches to that id.
TEST_F(ControllerTest, ResumeOfUnknownConversationStaysSwitchedAndReportsIt) {
  web_app::Api& a = start_signed_in();
  a.resume(999999);
  Json err = window.next("error");
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(err["message"].get<std::string>().rfind("Reanudar: ", 0), 0u) << err;
  EXPECT_EQ(*a.conversation_id(), 999999);
}

// "conversations" lists the one conversation, and "acciones" lists the one tool call made. Failing
// requests produce prefixed errors, and a failed new conversation keeps the current id.
TEST_F(ControllerTest, HistoryListsConversationsOrActions) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "echo_tool", Json{{"text", "x"}}, false), kDone}));
  ASSERT_TRUE(wait_turn_status("done"));
  a.history("conversations");
  Json h = window.next("history");
  EXPECT_EQ(h["kind"], "conversations");
  ASSERT_TRUE(h["items"].is_array());
  EXPECT_EQ(h["items"].size(), 1u);
  a.history("acciones");
  h = window.next("history");
  EXPECT_EQ(h["kind"], "acciones");
  ASSERT_EQ(h["items"].size(), 1u) << h;
  // Only the next GET to this path answers 500; later requests behave normally.
  server->fail_next("GET", "/v1/chat/conversations", 500, Json::object());
  a.history("conversations");
  EXPECT_EQ(window.next("error")["message"].get<std::string>().rfind("Historial fallo: ", 0), 0u);
  server->fail_next("POST", "/v1/chat/conversations", 500, Json::object());
  long long before = *a.conversation_id();
  a.new_conversation();
  EXPECT_EQ(window.next("error")["message"].get<std::string>().rfind("Nueva conversacion fallo: ", 0), 0u);
  EXPECT_EQ(*a.conversation_id(), before);
}

// A second send while the first turn waits on a card starts a second turn that runs to its
// message. Declining the first card afterwards still posts its result.
TEST_F(ControllerTest, SecondSendRunsASecondTurnWhileTheFirstWaits) {
  web_app::Api& a = start_signed_in();
  turn(a, Json::array({call("c1", "delete_path", Json{{"path", "/a"}}, true), kDone}), "uno");
  window.next("confirm");
  turn(a, Json::array({Json{{"type", "message"}, {"content", "segundo"}}, kDone}), "dos");
  EXPECT_EQ(window.next("bubble")["text"], "segundo");
  a.confirm("c1", false);
  EXPECT_EQ(wait_tool_results(1)[0]["error"], "user_declined");
}

}  // namespace
}  // namespace tavro_agent::testing
