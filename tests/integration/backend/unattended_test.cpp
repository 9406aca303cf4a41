// The backend's side of unattended access: a device token stands for its machine only, it is
// revoked with its streams, and two listeners of one machine share it without evicting each
// other (events go to the newest live one).
#include <functional>

#include "listen_fixture.h"
#include "tavro_agent/net/websocket.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

// PresenceTest supplies the account tokens and the listen helpers. SetUp adds machine m3 to ana's
// account and obtains one device token for m1 and one for m3.
class UnattendedTest : public PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    ASSERT_EQ(call("POST", "/v1/machines/register", ana, {{"machine_id", "m3"}}).status, 200);
    device_m1 = token_from("/v1/agents/unattended_token", ana, {{"machine_id", "m1"}});
    device_m3 = token_from("/v1/agents/unattended_token", ana, {{"machine_id", "m3"}});
  }
  // Returns -1 on any non-200 status, so callers can compare the result instead of catching an
  // exception.
  int64_t conversation(const std::string& token, const std::string& machine) {
    auto r = call("POST", "/v1/chat/conversations?machine_id=" + machine, token);
    return r.status == 200 ? Json::parse(r.body)["conversation_id"].get<int64_t>() : -1;
  }
  // Both tokens are issued with ana's token, each for the machine named in its request.
  std::string device_m1, device_m3;
};

TEST_F(UnattendedTest, ADeviceTokenReachesItsOwnMachineOnly) {
  // Everything that names a machine or implies one, asked with m1's device token for m1 (it
  // works) and for m3, a machine of the same account (403).
  std::map<std::string, int64_t> conv = {{"m1", conversation(ana, "m1")},
                                         {"m3", conversation(ana, "m3")}};
  // These pushes create commands c-m1/c-m3 and approval sessions s-m1/s-m3. The "result" and
  // "approval" rows later answer them.
  for (const char* m : {"m1", "m3"}) {
    server->push_presence(m, {{"type", "tool_call"}, {"command_id", std::string("c-") + m}});
    server->push_presence(m, {{"type", "approval_request"}, {"session_id", std::string("s-") + m}});
  }
  using Send = std::function<int(const std::string& machine)>;
  // The path and the body builder are captured by value, so each returned Send still works after
  // post() returns.
  auto post = [&](const std::string& path, std::function<Json(const std::string&)> body) -> Send {
    return
        [=, this](const std::string& m) { return call("POST", path, device_m1, body(m)).status; };
  };
  // Each row holds a label, a sender taking the machine id, and the status expected for the
  // token's own machine.
  struct Row {
    const char* what;
    Send send;
    int own;
  } rows[] = {
      {"handshake",
       post("/v1/machines/handshake",
            [](auto& m) {
              return Json{{"machine_id", m}};
            }),
       200},
      {"register",
       post("/v1/machines/register",
            [](auto& m) {
              return Json{{"machine_id", m}, {"hostname", "pc"}};
            }),
       200},
      {"metrics",
       post("/v1/agents/metrics",
            [](auto& m) {
              return Json{{"machine_id", m}, {"cpu_pct", 1}};
            }),
       200},
      {"result of a command sent there",
       post("/v1/agents/result",
            [](auto& m) {
              return Json{{"command_id", "c-" + m}, {"success", true}};
            }),
       200},
      {"approval of a request sent there",
       post("/v1/agents/approval",
            [](auto& m) {
              return Json{{"session_id", "s-" + m}, {"approved", false}};
            }),
       200},
      {"listen", [&](auto& m) { return listen(device_m1, m)->status(); }, 200},
      {"new conversation",
       [&](auto& m) {
         return call("POST", "/v1/chat/conversations?machine_id=" + m, device_m1).status;
       },
       200},
      {"messages of its conversation",
       [&](auto& m) {
         return call("GET", "/v1/chat/conversations/" + std::to_string(conv[m]) + "/messages",
                     device_m1)
             .status;
       },
       200},
      {"file offered to it",
       [&](auto& m) {
         return call("GET",
                     "/v1/agents/transfer/" + server->offer_transfer(m, "x") + "?machine_id=" + m,
                     device_m1)
             .status;
       },
       200},
      // Its own machine gets as far as the missing upgrade.
      {"screen stream",
       [&](auto& m) {
         // The device token travels in the query string, and the header token is empty.
         return call("GET", "/v1/agents/stream?machine_id=" + m + "&token=" + device_m1, "").status;
       },
       426},
  };
  // Every row is sent for m1 first and then for m3. Rows such as "new conversation" and "register"
  // therefore act on m1 before the m3 attempt is refused.
  for (const auto& r : rows) {
    EXPECT_EQ(r.send("m1"), r.own) << r.what << " of its own machine";
    EXPECT_EQ(r.send("m3"), 403) << r.what << " of another machine";
  }
  // The refused register left m3 where it was; lists show the token's machine only.
  EXPECT_EQ(listen(device_m3, "m3")->status(), 200);
  auto convs = Json::parse(call("GET", "/v1/chat/conversations", device_m1).body);
  ASSERT_EQ(convs.size(), 2u);  // the one above and the row's own new one
  for (const auto& c : convs) EXPECT_EQ(c["machine_id"], "m1");
  // With ana's own token, all three conversations show: two on m1 and one on m3.
  EXPECT_EQ(Json::parse(call("GET", "/v1/chat/conversations", ana).body).size(), 3u);

  // Nor does it obtain tokens, for its machine or for a person.
  EXPECT_EQ(call("POST", "/v1/agents/unattended_token", device_m1, {{"machine_id", "m1"}}).status,
            403);
  EXPECT_EQ(call("POST", "/v1/auth/exchange_dashboard", device_m1).status, 403);
  // The token can still read its own identity, even though it cannot mint new tokens.
  EXPECT_EQ(call("GET", "/v1/auth/me", device_m1).status, 200);
}

TEST_F(UnattendedTest, AChatToolCallIsAnsweredOnlyFromItsAccountAndMachine) {
  BackendClient owner(server->url(), ana);
  // The conversation belongs to ana and runs on m3, so the pending call k3 is tied to both.
  int64_t id = owner.start_conversation("m3");
  server->script_next_turn({{"events",
                             {{{"type", "tool_call"}, {"tool_call_id", "k3"}, {"tool_name", "t"}},
                              {{"type", "done"}}}}});
  auto turn = owner.stream_message(id, "hola");
  auto ev = turn.next();
  ASSERT_TRUE(ev);
  ASSERT_EQ((*ev)["tool_call_id"], "k3");
  Json answer = {{"tool_call_id", "k3"}, {"success", true}, {"result", {{"ok", 1}}}};
  // The two refused answers come first, so the call is still open when m3's device token answers
  // it with 200.
  struct Case {
    const char* what;
    std::string token;
    int status;
  } cases[] = {
      {"another account", luis, 403},
      {"the device token of another machine", device_m1, 403},
      {"the device token of its machine", device_m3, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", "/v1/chat/tool_result", c.token, answer).status, c.status) << c.what;
  // Only the accepted answer resumed the turn, which then ends with "done".
  ev = turn.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "done");
  auto actions = Json::parse(call("GET", "/v1/agents/actions", ana).body);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["machine_id"], "m3");
  EXPECT_EQ(actions[0]["status"], "done");
  // The one action is on m3, so m1's device token sees an empty list.
  EXPECT_TRUE(Json::parse(call("GET", "/v1/agents/actions", device_m1).body).empty());
}

TEST_F(UnattendedTest, RevokeEndsTheMachinesDeviceTokensAndTheirStreamsOnly) {
  // A second device token for m1, so revocation must end both of that machine's tokens.
  std::string second_m1 = token_from("/v1/agents/unattended_token", ana, {{"machine_id", "m1"}});
  auto user = listen(ana, "m1");
  auto device = listen(device_m1, "m1");
  auto other = listen(device_m3, "m3");
  // Each listener must have received its hello before the screen stream connects and the listener
  // count is checked.
  for (auto* l : {user.get(), device.get(), other.get()}) ASSERT_TRUE(l->read_until("\"hello\""));
  auto screen = net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(server->port()) +
                                        "/v1/agents/stream?machine_id=m1&token=" + device_m1);
  ASSERT_TRUE(eventually([&] { return server->stream_state("m1")["connected"] == true; }));
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 2; }));

  auto r = call("POST", "/control/revoke", "", {{"machine_id", "m1"}});
  ASSERT_EQ(r.status, 200);
  // The count is 2: the two m1 device tokens. The m3 token and ana's own token are not counted.
  EXPECT_EQ(Json::parse(r.body)["revoked"], 2);
  // Only the device listener on m1 is closed and its screen stream disconnected; the user listener
  // remains, leaving one.
  EXPECT_TRUE(device->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server->stream_state("m1")["connected"] == false; }));
  EXPECT_TRUE(eventually([&] { return server->listeners()["m1"] == 1; }));
  for (const auto& t : {device_m1, second_m1}) {
    EXPECT_EQ(call("GET", "/v1/auth/me", t).status, 401);
    EXPECT_EQ(listen(t, "m1")->status(), 401);
  }
  // The user's stream and the other machine's token are untouched, and now the user's
  // stream is the one sent events.
  EXPECT_EQ(call("GET", "/v1/auth/me", device_m3).status, 200);
  EXPECT_TRUE(server->push_presence("m1", {{"type", "tool_call"}, {"command_id", "tras"}}));
  EXPECT_TRUE(user->read_until("\"tras\""));
  EXPECT_TRUE(other->read_new("\"ping\""));
  // Revoking again finds nothing left to revoke, and a request without machine_id is rejected with
  // 422.
  EXPECT_EQ(
      Json::parse(call("POST", "/control/revoke", "", {{"machine_id", "m1"}}).body)["revoked"], 0);
  EXPECT_EQ(call("POST", "/control/revoke", "", Json::object()).status, 422);
}

TEST_F(UnattendedTest, TwoListenersKeepTheirStreamsAndTheNewestGetsTheEvents) {
  // A fresh dashboard token is exchanged on every call. Returns m1's entry, or a null Json if m1
  // is absent.
  auto machine_view = [&] {
    std::string dashboard = token_from("/v1/auth/exchange_dashboard", ana, {});
    for (auto& m : Json::parse(call("GET", "/v1/console/machines", dashboard).body))
      if (m["machine_id"] == "m1") return m;
    return Json();
  };
  auto older = listen(ana, "m1");
  ASSERT_TRUE(older->read_until("\"hello\""));
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 1; }));
  auto newer = listen(device_m1, "m1");
  ASSERT_TRUE(newer->read_until("\"hello\""));
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 2; }));

  // Listeners are listed oldest first, and only the newest is marked as receiving events.
  Json view = server->live_listeners()["m1"];
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["kind"], "user");
  EXPECT_EQ(view[0]["receives_events"], false);
  EXPECT_EQ(view[1]["kind"], "device");
  EXPECT_EQ(view[1]["receives_events"], true);
  std::string t0 = view[0]["started_at"], t1 = view[1]["started_at"];
  // started_at has a fixed width with milliseconds and is compared as a string. The <= check
  // therefore relies on lexical order matching time order.
  EXPECT_EQ(t0.size(), std::string("2026-01-31T14:05:09.123Z").size()) << t0;
  EXPECT_LE(t0, t1);
  EXPECT_EQ(Json::parse(call("GET", "/control/presence/listeners", "").body),
            server->live_listeners());
  // "unattended" is true while a device listener is live on the machine.
  EXPECT_EQ(machine_view()["unattended"], true);

  // Both outlive many keep-alives: neither was ended by the other.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server->listeners()["m1"], 2);
  EXPECT_TRUE(older->read_new("\"ping\""));
  // The older listener keeps its original start time, which shows it was never replaced.
  EXPECT_EQ(server->live_listeners()["m1"][0]["started_at"], t0);

  server->push_presence("m1", {{"type", "tool_call"}, {"command_id", "uno"}});
  EXPECT_TRUE(newer->read_until("\"uno\""));
  // Dropping the newer listener hands event delivery back to the older one.
  newer->reset();
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 1; }));
  server->push_presence("m1", {{"type", "tool_call"}, {"command_id", "dos"}});
  EXPECT_TRUE(older->read_until("\"dos\""));
  EXPECT_EQ(older->got().find("\"uno\""), std::string::npos) << "only the newest got it";
  EXPECT_EQ(server->live_listeners()["m1"][0]["receives_events"], true);
  // With no device listener left, the machine is no longer shown as unattended.
  EXPECT_EQ(machine_view()["unattended"], false);
}

TEST_F(UnattendedTest, TheConsoleListsEveryMachineWithItsLastMetrics) {
  auto device = listen(device_m1, "m1");
  ASSERT_TRUE(device->read_until("\"hello\""));
  Json first = {{"machine_id", "m1"}, {"cpu_pct", 3.5}, {"ram_pct", 40.0}};
  // Only the last post is shown: it replaces the first, including its extra uptime_s field.
  Json last = {{"machine_id", "m1"}, {"cpu_pct", 7.5}, {"ram_pct", 41.0}, {"uptime_s", 90}};
  EXPECT_EQ(call("POST", "/v1/agents/metrics", device_m1, first).status, 200);
  EXPECT_EQ(call("POST", "/v1/agents/metrics", device_m1, last).status, 200);
  // Figures posted for a machine of another account are refused, not shown as its own.
  EXPECT_EQ(
      call("POST", "/v1/agents/metrics", luis, {{"machine_id", "m1"}, {"cpu_pct", 99}}).status,
      403);

  std::string dashboard = token_from("/v1/auth/exchange_dashboard", ana, {});
  Json list = Json::parse(call("GET", "/v1/console/machines", dashboard).body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["machine_id"], "m1");
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["unattended"], true);
  // The console shows the posted figures without the machine_id key.
  Json shown = last;
  shown.erase("machine_id");
  EXPECT_EQ(list[0]["metrics"], shown);
  EXPECT_TRUE(list[0]["metrics_at"].is_number());
  // m3 was registered but never listened to or reported, so it is offline with no metrics.
  EXPECT_EQ(list[1]["machine_id"], "m3");  // offline, never reported
  EXPECT_EQ(list[1]["online"], false);
  EXPECT_EQ(list[1]["unattended"], false);
  EXPECT_TRUE(list[1]["metrics"].is_null());
}

}  // namespace
}  // namespace tavro_agent::testing
