// Operators' commands through the real presence channel, started by the desktop starter with
// the controller's callbacks, against the reference backend: the backend's flag alone decides
// whether the user is asked, and nothing the user declined runs.

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tavro_agent/web_app/remote_starter.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

class RemotePolicyTest : public ControllerTest {
 protected:
  // Uses empty presence deps and a metrics factory that always throws. It then signs in with a
  // fresh token and waits for the greeting, a presence channel, no metrics reporter and at least
  // one server listener for this machine. Waiting for the listener means pushes in the test happen
  // only after the machine is subscribed.
  web_app::Api& start_with_channel() {
    // A reporter that cannot be built is left out; the start-up still greets.
    starter = std::make_shared<web_app::PresenceRemoteStarter>(
        PresenceDeps{},
        [](const std::string&, const std::string&, const std::string&)
            -> std::unique_ptr<MetricsReporter> { throw std::runtime_error("sin métricas"); });
    Identity id;
    id.machine_id = kMachine;
    id.jwt_token = fresh_token();
    id.user_email = kEmail;
    web_app::ApiDeps deps;
    deps.remote = starter;
    web_app::Api& a = start(id, deps);
    EXPECT_EQ(window.next("bubble")["role"], "assistant");
    EXPECT_NE(starter->presence(), nullptr);
    EXPECT_EQ(starter->metrics(), nullptr);
    // value(kMachine, 0) reads 0 while the machine has no entry yet.
    EXPECT_TRUE(eventually([&] { return server->listeners().value(kMachine, 0) > 0; }))
        << server->listeners();
    return a;
  }

  // Waits until at least n records of this kind have been posted and returns them all. The caller
  // takes back() as the newest. n counts across the whole test, because the server's lists are
  // never cleared here.
  Json wait_posted(const char* kind, size_t n) {
    EXPECT_TRUE(eventually([&] { return server->posted()[kind].size() >= n; }))
        << server->posted()[kind];
    return server->posted()[kind];
  }

  std::shared_ptr<web_app::PresenceRemoteStarter> starter;
};

TEST_F(RemotePolicyTest, TheBackendsFlagAloneDecidesAndDeclinedCommandsNeverRun) {
  // One pushed command, what the user should see and answer, and the record the backend should
  // receive.
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    bool requires_confirm;
    std::optional<bool> answer;  // the user's answer to the card; none: no card expected
    std::string ran;             // the tool log's entry when it ran; empty: it must not run
    Json record;                 // the result record without its command id
  };
  // The cases cover a flagged command that is accepted and runs, a flagged one that is declined
  // and never runs, and an unflagged delete_path that runs with no card. A missing path makes the
  // tool itself fail while the command still succeeds.
  const std::vector<Case> cases = {
      {"flagged, accepted", "delete_path", Json{{"path", "/nonexistent/radaduv-a"}}, true, true,
       "delete_path:/nonexistent/radaduv-a",
       Json{{"success", true},
            {"result", {{"success", false}, {"error", "No existe: /nonexistent/radaduv-a"}}}}},
      {"flagged, declined", "execute_shell_command", Json{{"command", "echo nunca"}}, true, false,
       "", Json{{"success", false}, {"error", "user_declined"}}},
      {"unflagged, though the registry asks for this tool", "delete_path",
       Json{{"path", "/nonexistent/radaduv-b"}}, false, std::nullopt,
       "delete_path:/nonexistent/radaduv-b",
       Json{{"success", true},
            {"result", {{"success", false}, {"error", "No existe: /nonexistent/radaduv-b"}}}}},
  };
  start_with_channel();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids cmd-1 to cmd-3 follow the case order, so wait_posted with n waits for this case's
    // record.
    const std::string command_id = "cmd-" + std::to_string(++n);
    ASSERT_TRUE(server->push_presence(kMachine, Json{{"type", "tool_call"},
                                                     {"command_id", command_id},
                                                     {"tool_name", c.tool},
                                                     {"args", c.args},
                                                     {"requires_confirm", c.requires_confirm}}));
    const std::string description = test_registry().get(c.tool)->description;
    // The activity summary is the tool's registry description, then ": ", then the tool name.
    EXPECT_EQ(window.next("remote_activity")["summary"], description + ": " + c.tool);
    if (c.answer) {
      Json card = window.next("confirm");
      EXPECT_EQ(card["id"].get<std::string>().rfind("remote:", 0), 0u) << card;
      EXPECT_EQ(card["tool_name"], c.tool);
      EXPECT_EQ(card["description"], "(remoto) " + description);
      EXPECT_EQ(card["args"], c.args);
      // Nothing may run while the card waits for an answer.
      EXPECT_TRUE(tool_log().snapshot().empty()) << "ran before the user answered";
      api->confirm(card["id"], *c.answer);
    }
    Json record = wait_posted("agent_results", n).back();
    // command_id comes first, then the case's members are added after it.
    Json expected = Json{{"command_id", command_id}};
    for (const auto& [k, v] : c.record.items()) expected[k] = v;
    EXPECT_EQ(record, expected);
    auto ran = tool_log().snapshot();
    if (c.ran.empty())
      EXPECT_TRUE(ran.empty()) << Json(ran);
    else
      EXPECT_EQ(ran, std::vector<std::string>{c.ran});
    // No confirm card may be left unread, which is what catches a card shown for the unflagged
    // case.
    for (const Json& e : window.rest()) EXPECT_NE(e["type"], "confirm") << e;
    window.skip_all();
    // The tool log is cleared under its own mutex so the next case's snapshot holds only that
    // case's run.
    std::lock_guard<std::mutex> lock(tool_log().mu);
    tool_log().calls.clear();
  }
}

TEST_F(RemotePolicyTest, ConnectionRequestIsAnsweredWithTheUsersDecision) {
  start_with_channel();
  // accept is true, then false. The approvals list grows to 1 and then 2 entries, which is why the
  // wait count depends on accept.
  for (bool accept : {true, false}) {
    const std::string session = accept ? "s-yes" : "s-no";
    ASSERT_TRUE(server->push_presence(
        kMachine,
        Json{{"type", "approval_request"}, {"session_id", session}, {"operator", "Luis"}}));
    Json card = window.next("confirm");
    // Connection cards are keyed "approval:" plus the session id, so the answer is matched by
    // session.
    EXPECT_EQ(card["id"], "approval:" + session);
    EXPECT_EQ(card["description"], "Luis solicita conectarse a este equipo. ¿Aceptar?");
    api->confirm(card["id"], accept);
    Json posted = wait_posted("approvals", accept ? 1 : 2).back();
    EXPECT_EQ(posted, (Json{{"session_id", session}, {"approved", accept}})) << session;
  }
}

}  // namespace
}  // namespace tavro_agent::testing
