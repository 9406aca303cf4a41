// The presence channel's safe forms over real loopback: who may listen, who may answer, the
// first answer wins, queued events survive a failed write, raw events and dropped listeners.
#include "listen_fixture.h"

namespace tavro_agent::testing {
namespace {

TEST_F(PresenceTest, ListenOnlyForOwnMachinesWithAccessOrDeviceTokens) {
  // A dashboard token is exchanged from ana's access token; the cases below show it only opens the
  // console API.
  std::string dashboard = token_from("/v1/auth/exchange_dashboard", ana, {});
  // Device tokens are each bound to one machine: m1 here, and m3 just below.
  std::string device_m1 = token_from("/v1/agents/unattended_token", ana, {{"machine_id", "m1"}});
  ASSERT_EQ(call("POST", "/v1/machines/register", ana, {{"machine_id", "m3"}}).status, 200);
  std::string device_m3 = token_from("/v1/agents/unattended_token", ana, {{"machine_id", "m3"}});
  // A device token is issued only for a machine of the caller's account.
  EXPECT_EQ(call("POST", "/v1/agents/unattended_token", luis, {{"machine_id", "m1"}}).status, 403);
  // A machine that was never registered is refused with 403 as well.
  EXPECT_EQ(call("POST", "/v1/agents/unattended_token", ana, {{"machine_id", "m9"}}).status, 403);
  struct Case {
    const char* what;
    std::string token, machine;
    int status;
  } cases[] = {
      {"owner's access token", ana, "m1", 200},
      {"device token of the machine", device_m1, "m1", 200},
      {"another account's machine", luis, "m1", 403},
      {"device token of another machine", device_m3, "m1", 403},
      {"machine registered nowhere", ana, "m9", 403},
      {"dashboard token of the owner", dashboard, "m1", 403},
      {"no known token", "nada", "m1", 401},
  };
  // Each case opens its own raw connection. status() reads only the status line.
  for (const auto& c : cases) {
    auto l = listen(c.token, c.machine);
    EXPECT_EQ(l->status(), c.status) << c.what;
    if (c.status == 200) {
      // An accepted listener must also get the hello event, not just a 200 status.
      EXPECT_TRUE(l->read_until("\"hello\"")) << c.what;
    }
  }
  // The machine registered again from another account: the old device token no longer opens it.
  ASSERT_EQ(call("POST", "/v1/machines/register", luis, {{"machine_id", "m3"}}).status, 200);
  // The token is still known, so the answer is 403 rather than 401.
  EXPECT_EQ(listen(device_m3, "m3")->status(), 403);
  // A dashboard token opens the console API and nothing else; the console takes no other.
  EXPECT_EQ(call("GET", "/v1/auth/me", dashboard).status, 403);
  EXPECT_EQ(call("POST", "/v1/agents/metrics", dashboard, {{"cpu_pct", 1}}).status, 403);
  EXPECT_EQ(call("GET", "/v1/console/machines", dashboard).status, 200);
  // Ana's ordinary access token, valid elsewhere, is refused by the console.
  EXPECT_EQ(call("GET", "/v1/console/machines", ana).status, 403);
  EXPECT_EQ(call("GET", "/v1/console/machines", device_m1).status, 403);
}

TEST_F(PresenceTest, AnswersOnlyFromTheMachineTheyWentToAndTheFirstWins) {
  // Both events are queued for m1 with no listener. Their fixed ids c1 and s1 are what the answers
  // below refer to.
  server->push_presence("m1", {{"type", "tool_call"}, {"command_id", "c1"}, {"tool_name", "t"}});
  server->push_presence("m1", {{"type", "approval_request"}, {"session_id", "s1"}});
  std::string device_m2 = token_from("/v1/agents/unattended_token", luis, {{"machine_id", "m2"}});
  std::string device_m1 = token_from("/v1/agents/unattended_token", ana, {{"machine_id", "m1"}});
  struct Case {
    const char* what;
    std::string path, token;
    Json body;
    int status;
  } refused[] = {
      {"result from another account",
       "/v1/agents/result",
       luis,
       {{"command_id", "c1"}, {"success", true}},
       403},
      {"result from another machine's device token",
       "/v1/agents/result",
       device_m2,
       {{"command_id", "c1"}, {"success", true}},
       403},
      {"result for a command never sent",
       "/v1/agents/result",
       ana,
       {{"command_id", "c9"}, {"success", true}},
       404},
      {"approval from another account",
       "/v1/agents/approval",
       luis,
       {{"session_id", "s1"}, {"approved", true}},
       403},
      {"approval without session",
       "/v1/agents/approval",
       ana,
       {{"session_id", nullptr}, {"approved", false}},
       404},
  };
  // Each refused post must give its own status: 403 for the wrong caller, 404 for an unknown id.
  for (const auto& c : refused)
    EXPECT_EQ(call("POST", c.path, c.token, c.body).status, c.status) << c.what;
  // The server records every refusal, one per row of the table.
  EXPECT_EQ(server->posted()["refused"].size(), std::size(refused));

  Json first = {{"command_id", "c1"}, {"success", false}, {"error", "user_declined"}};
  // The device token of the machine the command went to may answer it. This first answer is a
  // decline.
  EXPECT_EQ(call("POST", "/v1/agents/result", device_m1, first).status, 200);
  // Later answers, even from the owner's own token, still get 200 but are marked repeated and do
  // not replace the first.
  for (int i = 0; i < 2; ++i) {
    auto again = call("POST", "/v1/agents/result", ana,
                      {{"command_id", "c1"}, {"success", true}, {"result", Json::object()}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(Json::parse(again.body)["repeated"], true);
  }
  EXPECT_EQ(
      call("POST", "/v1/agents/approval", ana, {{"session_id", "s1"}, {"approved", false}}).status,
      200);
  EXPECT_EQ(
      call("POST", "/v1/agents/approval", ana, {{"session_id", "s1"}, {"approved", true}}).status,
      200);
  auto posted = server->posted();
  // The repeat count for c1 is 2, from the loop's two posts. The second approval of s1 counts
  // once.
  EXPECT_EQ(posted["agent_results_repeated"], Json({{"c1", 2}}));
  EXPECT_EQ(posted["approvals_repeated"], Json({{"s1", 1}}));

  std::string dashboard = token_from("/v1/auth/exchange_dashboard", ana, {});
  auto cmd = Json::parse(call("GET", "/v1/console/commands/c1", dashboard).body);
  // The stored result is the first answer, so the command counts as failed even though success
  // came later.
  EXPECT_EQ(cmd["state"], "failed");
  EXPECT_EQ(cmd["result"], first);
  std::string luis_dashboard = token_from("/v1/auth/exchange_dashboard", luis, {});
  // Luis's console cannot see ana's command at all: 404, not 403.
  EXPECT_EQ(call("GET", "/v1/console/commands/c1", luis_dashboard).status, 404);
}

TEST_F(PresenceTest, QueuedEventSurvivesAFailedWriteAndReachesTheNextListener) {
  // The first listener never reads, so the server's write of a large event blocks; the
  // connection then breaks under it.
  auto stuck = listen(ana, "m1", 4096);
  ASSERT_EQ(stuck->status(), 200);
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 1; }));
  // The 24 MiB blob is far larger than the socket buffers, so the write cannot finish before the
  // reset.
  std::string blob(24 * 1024 * 1024, 'x');
  server->push_presence("m1", {{"type", "tool_call"},
                               {"command_id", "grande"},
                               {"tool_name", "t"},
                               {"args", {{"blob", blob}}}});
  server->push_presence("m1", {{"type", "tool_call"}, {"command_id", "despues"}});
  // Gives the server time to start writing the large event before the connection breaks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The reset makes the blocked write fail, and the listener count must then drop to zero.
  stuck->reset();
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 0; }));

  auto next = listen(ana, "m1");
  // The next listener must get the interrupted event in full and ahead of the later one.
  ASSERT_TRUE(next->read_until("\"despues\""));
  const std::string& got = next->got();
  auto big = got.find("\"grande\"");
  ASSERT_NE(big, std::string::npos);
  EXPECT_LT(big, got.find("\"despues\""));  // still in order
  EXPECT_NE(got.find(blob), std::string::npos);
}

TEST_F(PresenceTest, ControlSendsRawStringsAsTheyAreAndDropsAListener) {
  auto l = listen(ana, "m1");
  ASSERT_EQ(l->status(), 200);
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 1; }));
  // A comment line, an incomplete JSON data line and a non-JSON data line, with CRLF and LF
  // endings mixed. The server must pass them on unchanged.
  std::string raw = ": comentario\r\ndata: {\"type\":\r\n\r\ndata: no es json\n\n";
  // The control endpoints are called with an empty bearer token.
  auto pushed = call("POST", "/control/presence", "", {{"machine_id", "m1"}, {"event", raw}});
  EXPECT_EQ(Json::parse(pushed.body)["delivered"], true);
  // An object event is written as one data line of compact JSON.
  call("POST", "/control/presence", "",
       {{"machine_id", "m1"}, {"event", {{"type", "ping"}, {"n", 1}}}});
  EXPECT_TRUE(l->read_until(raw));  // byte for byte
  EXPECT_TRUE(l->read_until("data: {\"type\":\"ping\",\"n\":1}\n\n"));

  auto dropped = call("POST", "/control/presence/drop", "", {{"machine_id", "m1"}});
  EXPECT_EQ(Json::parse(dropped.body)["dropped"], true);
  // Dropping must close the connection from the server side, not just stop sending.
  EXPECT_TRUE(l->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server->listeners()["m1"] == 0; }));
  // With no listener left, a second drop reports false.
  EXPECT_FALSE(server->drop_presence("m1"));
}

class ConsoleTest : public PresenceTest {
 protected:
  // Adds a third account and makes it an operator before the server starts, since options are only
  // read at start.
  void configure(radaduv::devserver::ServerOptions& o) override {
    o.users.emplace_back("soporte@example.com", "secreto-3");
    o.operators = {"soporte@example.com"};
  }
  std::string console_login(const std::string& email, const std::string& password) {
    auto r = call("POST", "/v1/console/login", "", {{"email", email}, {"password", password}});
    // Returns an empty string for any refused login, so a failed login can be compared directly.
    return r.status == 200 ? Json::parse(r.body)["access_token"].get<std::string>() : "";
  }
  std::vector<std::string> machines(const std::string& token) {
    std::vector<std::string> out;
    // The machine list is a JSON array of objects, each with a machine_id.
    for (auto& m : Json::parse(call("GET", "/v1/console/machines", token).body))
      out.push_back(m["machine_id"]);
    return out;
  }
};

TEST_F(ConsoleTest, EachAccountReachesItsOwnMachinesAndOperatorsReachAll) {
  EXPECT_EQ(console_login(kEmail, "mal"), "");
  std::string own = console_login(kEmail, kPassword);
  std::string all = console_login("soporte@example.com", "secreto-3");
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(machines(own), std::vector<std::string>({"m1"}));
  // The operator sees both accounts' machines, m1 before m2.
  EXPECT_EQ(machines(all), std::vector<std::string>({"m1", "m2"}));

  // Only m2 gets a listener, so m1 counts as offline for the cases below.
  auto l2 = listen(luis, "m2");
  ASSERT_EQ(l2->status(), 200);
  ASSERT_TRUE(eventually([&] { return server->listeners()["m2"] == 1; }));
  Json run = {{"tool_name", "list_processes"}, {"args", {{"limit", 3}}}};
  struct Case {
    const char* what;
    std::string token, path;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"another account's machine", own, "/v1/console/machines/m2/commands", run, 404,
       "Equipo desconocido"},
      {"own machine offline", own, "/v1/console/machines/m1/commands", run, 409,
       "El equipo no está conectado"},
      {"connection to an offline machine",
       own,
       "/v1/console/machines/m1/sessions",
       {},
       409,
       "El equipo no está conectado"},
      {"arguments not an object",
       all,
       "/v1/console/machines/m2/commands",
       {{"tool_name", "x"}, {"args", "[]"}},
       422,
       "Los argumentos deben ser un objeto JSON"},
      {"stop of an unknown session",
       all,
       "/v1/console/sessions/nada/stop",
       {},
       404,
       "Sesión desconocida"},
  };
  // Each refusal must carry both its status and its Spanish "detail" message.
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(Json::parse(r.body)["detail"], c.detail) << c.what;
  }
  // The operator reaches the other account's machine; the call carries its flag.
  auto sent =
      call("POST", "/v1/console/machines/m2/commands", all,
           {{"tool_name", "list_processes"}, {"args", {{"limit", 3}}}, {"requires_confirm", true}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string id = Json::parse(sent.body)["command_id"];
  // The command must reach luis's listener, found by the id the console returned.
  ASSERT_TRUE(l2->read_until("\"" + id + "\""));
  // The requires_confirm flag sent by the operator is forwarded in the event.
  EXPECT_NE(l2->got().find("\"requires_confirm\":true"), std::string::npos);
  // Ana's console cannot see a command sent to another account's machine.
  EXPECT_EQ(call("GET", "/v1/console/commands/" + id, own).status, 404);
}

}  // namespace
}  // namespace tavro_agent::testing
