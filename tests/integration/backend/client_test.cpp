// BackendClient against the reference backend: every operation, and every error mapping.
#include "fixture.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// Runs `fn` and returns the AuthError text, "http:<status>" for an HTTP status error, or "ok".
std::string outcome(const std::function<void()>& fn) {
  // Only AuthError and HttpStatusError are caught. Any other exception, such as BadResponseError
  // or TransportError, passes through and fails the test that called this. The "auth:" and "http:"
  // prefixes let one string compare both kinds of error.
  try {
    fn();
    return "ok";
  } catch (const AuthError& e) {
    return std::string("auth:") + e.what();
  } catch (const HttpStatusError& e) {
    return "http:" + std::to_string(e.status());
  }
}

// A fresh client starts with no token. agent_login stores the response's access_token, and me()
// then succeeds with it.
TEST_F(BackendTest, LoginStoresTheTokenAndAnswersTheUser) {
  EXPECT_FALSE(client->token());
  Json r = client->agent_login(kEmail, kPassword);
  EXPECT_EQ(r["user"]["email"], kEmail);
  ASSERT_TRUE(client->token());
  EXPECT_EQ(*client->token(), r["access_token"].get<std::string>());
  EXPECT_EQ(client->me()["email"], kEmail);
}

// The table shows which operations turn a 401 or 403 into AuthError. Login does so only for 401,
// so its 403 stays an HTTP error. me and handshake do so for both. Every other operation keeps the
// HTTP status.
TEST_F(BackendTest, ErrorMappingOfEveryOperation) {
  signed_in();
  struct Row {
    const char* method;
    const char* path;
    int status;
    std::function<void()> call;
    std::string expected;
  };
  auto login = [&] { client->agent_login(kEmail, kPassword); };
  auto me = [&] { client->me(); };
  auto handshake = [&] { client->handshake("m1"); };
  auto reg = [&] { client->register_machine(Json{{"machine_id", "m1"}}); };
  auto start = [&] { client->start_conversation("m1"); };
  auto list = [&] { client->list_conversations(); };
  auto messages = [&] { client->get_conversation_messages(1); };
  auto actions = [&] { client->list_my_actions(); };
  auto result = [&] { client->post_tool_result(Json{{"tool_call_id", "x"}}); };
  const std::vector<Row> rows = {
      {"POST", "/v1/auth/agent_login", 401, login, "auth:Credenciales invalidas"},
      {"POST", "/v1/auth/agent_login", 403, login, "http:403"},
      {"POST", "/v1/auth/agent_login", 500, login, "http:500"},
      {"GET", "/v1/auth/me", 401, me, "auth:Token expirado o invalido"},
      {"GET", "/v1/auth/me", 403, me, "auth:Token expirado o invalido"},
      {"GET", "/v1/auth/me", 500, me, "http:500"},
      {"POST", "/v1/machines/handshake", 401, handshake, "auth:Auth fallo en handshake"},
      {"POST", "/v1/machines/handshake", 403, handshake, "auth:Auth fallo en handshake"},
      {"POST", "/v1/machines/handshake", 502, handshake, "http:502"},
      {"POST", "/v1/machines/register", 401, reg, "http:401"},
      {"POST", "/v1/machines/register", 403, reg, "http:403"},
      {"POST", "/v1/chat/conversations", 401, start, "http:401"},
      {"GET", "/v1/chat/conversations", 403, list, "http:403"},
      {"GET", "/v1/chat/conversations/1/messages", 404, messages, "http:404"},
      {"GET", "/v1/agents/actions", 401, actions, "http:401"},
      {"POST", "/v1/chat/tool_result", 401, result, "http:401"},
      {"POST", "/v1/chat/tool_result", 500, result, "http:500"},
  };
  for (const auto& row : rows) {
    // The injected failure answers only the next matching request, which the call right after
    // makes. The injected detail text is absent from every expected AuthError text, so those texts
    // are the client's own.
    server->fail_next(row.method, row.path, row.status, Json{{"detail", "injected"}});
    EXPECT_EQ(outcome(row.call), row.expected)
        << row.method << " " << row.path << " " << row.status;
  }
}

// The same mapping applies to refusals the reference backend makes by itself: a wrong password and
// an unusable token.
TEST_F(BackendTest, RealRefusalsAreMappedToo) {
  EXPECT_EQ(outcome([&] { client->agent_login(kEmail, "wrong"); }), "auth:Credenciales invalidas");
  client->set_token("not-a-token");
  EXPECT_EQ(outcome([&] { client->me(); }), "auth:Token expirado o invalido");
  EXPECT_EQ(outcome([&] { client->handshake("m1"); }), "auth:Auth fallo en handshake");
  EXPECT_EQ(outcome([&] { client->register_machine(Json{{"machine_id", "m1"}}); }), "http:401");
  EXPECT_EQ(outcome([&] { client->list_conversations(); }), "http:401");
}

// The error text must hold the status and the full URL, query included. Passing 7 to
// list_my_actions adds limit=7 to the URL.
TEST_F(BackendTest, StatusErrorNamesStatusAndUrl) {
  signed_in();
  server->fail_next("GET", "/v1/agents/actions", 503, Json{{"detail", "down"}});
  try {
    client->list_my_actions(7);
    FAIL();
  } catch (const HttpStatusError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("503"), std::string::npos) << text;
    EXPECT_NE(text.find(server->url() + "/v1/agents/actions?limit=7"), std::string::npos) << text;
  }
}

// A 200 answer is not enough. A body that is only a JSON string, or an object without the field
// the call reads, must throw BadResponseError.
TEST_F(BackendTest, BodyThatIsNotJsonFailsTheCall) {
  signed_in();
  server->fail_next("GET", "/v1/auth/me", 200, Json("<html>proxy</html>"));
  EXPECT_THROW(client->me(), BadResponseError);
  server->fail_next("POST", "/v1/chat/conversations", 200, Json{{"other", 1}});
  EXPECT_THROW(client->start_conversation("m1"), BadResponseError);
}

TEST_F(BackendTest, ConnectionFailureHasItsOwnError) {
  // No server is expected at this address, so each call fails at the connection, before any HTTP
  // status exists.
  BackendClient dead("http://127.0.0.1:1");
  EXPECT_THROW(dead.me(), TransportError);
  EXPECT_THROW(dead.agent_login(kEmail, kPassword), TransportError);
}

TEST_F(BackendTest, HandshakeRegisterAndInventoryStored) {
  auto& c = signed_in();
  // The handshake answers false for a machine that has not been registered, and true once
  // register_machine has stored its inventory.
  EXPECT_FALSE(c.handshake("machine-a"));
  Json inv = {{"machine_id", "machine-a"}, {"hostname", "pc"}, {"disks", Json::array()}};
  c.register_machine(inv);
  EXPECT_TRUE(c.handshake("machine-a"));
  auto posted = server->posted();
  ASSERT_EQ(posted["registrations"].size(), 1u);
  // The server stores the inventory exactly as it was posted.
  EXPECT_EQ(posted["registrations"][0], inv);
  EXPECT_EQ(posted["handshakes"][0]["machine_id"], "machine-a");

  // The answer is decided by the body and not the status: a 200 without the flag still means not
  // registered.
  server->fail_next("POST", "/v1/machines/handshake", 200, Json{{"machine_id", "machine-a"}});
  EXPECT_FALSE(c.handshake("machine-a"));  // no `registered`: register again

  // Signed in with another account the machine is not registered yet: its agent registers it
  // again and so gets its presence.
  BackendClient other(server->url());
  // Registration belongs to each account, so the same machine id is unknown to a second account.
  other.agent_login(kOtherEmail, kOtherPassword);
  EXPECT_FALSE(other.handshake("machine-a"));
}

TEST_F(BackendTest, ConversationsMessagesAndActions) {
  auto& c = signed_in();
  int64_t a = c.start_conversation("m1");
  int64_t b = c.start_conversation("m1");
  int64_t d = c.start_conversation("m1");
  // Ids grow in creation order. A limit of 2 caps the list, while no argument returns all three
  // conversations.
  EXPECT_LT(a, b);
  EXPECT_EQ(c.list_conversations(2).size(), 2u);
  EXPECT_EQ(c.list_conversations().size(), 3u);

  // A conversation_id sent as the string "41" is still read as the integer 41.
  server->fail_next("POST", "/v1/chat/conversations", 200, Json{{"conversation_id", "41"}});
  EXPECT_EQ(c.start_conversation("m1"), 41);

  // The turn is read up to its done event before the messages are fetched. The test then expects
  // two messages: the user's and the assistant's reply.
  auto turn = c.stream_message(d, "hola");
  while (auto ev = turn.next())
    if ((*ev)["type"] == "done") break;
  Json msgs = c.get_conversation_messages(d);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[0]["content"], "hola");
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_TRUE(c.list_my_actions().empty());

  // Another user's conversation is not ours.
  BackendClient other(server->url());
  other.agent_login(kOtherEmail, kOtherPassword);
  // To another account the conversation does not exist: asking for it gives 404, and that
  // account's list is empty.
  EXPECT_EQ(outcome([&] { other.get_conversation_messages(d); }), "http:404");
  EXPECT_TRUE(other.list_conversations().empty());
}

// When an id is given, start_conversation returns it as it is. The unreachable address shows that
// no request is made.
TEST_F(BackendTest, GivenConversationIdMakesNoRequest) {
  BackendClient dead("http://127.0.0.1:1");
  EXPECT_EQ(dead.start_conversation("m1", 12345), 12345);
}

// Every trailing slash is stripped, so url() joins the base and the path with exactly one slash.
TEST_F(BackendTest, TrailingSlashesOfTheBaseUrlAreRemoved) {
  BackendClient c(server->url() + "///");
  EXPECT_EQ(c.base_url(), server->url());
  EXPECT_EQ(c.url("/v1/auth/me"), server->url() + "/v1/auth/me");
  c.agent_login(kEmail, kPassword);
  EXPECT_EQ(c.me()["email"], kEmail);
}

TEST_F(BackendTest, ReplacedTokenIsUsedByLaterRequests) {
  BackendClient other(server->url());
  other.agent_login(kOtherEmail, kOtherPassword);
  auto& c = signed_in();
  EXPECT_EQ(c.me()["email"], kEmail);
  // set_token replaces the stored token, and later requests use the new one.
  c.set_token(other.token());
  EXPECT_EQ(c.me()["email"], kOtherEmail);
  c.set_token(std::string());  // empty: no Authorization header at all
  // Sending no token at all is mapped the same way as sending an invalid one.
  EXPECT_EQ(outcome([&] { c.me(); }), "auth:Token expirado o invalido");
}

TEST_F(BackendTest, ToolResultIsStoredUnchanged) {
  auto& c = signed_in();
  // Fields beyond the call id, such as approved_by_user, are kept in the stored result.
  Json payload = {{"tool_call_id", "call_9"},
                  {"success", false},
                  {"error", "user_declined"},
                  {"approved_by_user", false}};
  c.post_tool_result(payload);
  EXPECT_EQ(server->posted()["tool_results"].back(), payload);
}

TEST_F(BackendTest, WindowEndpointsAndDeviceToken) {
  auto& c = signed_in();
  c.register_machine({{"machine_id", "m1"}});
  // The device token is asked for by hand, with the user's bearer token, for the machine
  // registered just above.
  net::Request r;
  r.method = "POST";
  r.url = server->url() + "/v1/agents/unattended_token";
  r.headers = {{"Authorization", "Bearer " + *c.token()}};
  r.body = Json{{"machine_id", "m1"}}.dump();
  auto resp = net::request(r);
  ASSERT_EQ(resp.status, 200);
  std::string device = Json::parse(resp.body)["access_token"];
  BackendClient headless(server->url(), device);
  EXPECT_EQ(headless.me()["email"], kEmail);  // the device token is accepted elsewhere

  // The same request object is reused: its URL changes, its body is cleared and its bearer header
  // is kept.
  r.url = server->url() + "/v1/auth/exchange_dashboard";
  r.body.clear();
  resp = net::request(r);
  ASSERT_EQ(resp.status, 200);
  EXPECT_TRUE(Json::parse(resp.body)["access_token"].is_string());

  net::Request page;
  page.url = server->url() + "/remote?token=t&viewer=%3Cb%3E&self=m1";
  resp = net::request(page);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.media_type(), "text/html");
  EXPECT_EQ(resp.body.find("<b>"), std::string::npos);  // nothing of the address is reflected
}

TEST_F(BackendTest, PostsOfOtherComponentsAreStoredAndManifestIsConfigurable) {
  auto& c = signed_in();
  // This helper posts a JSON body with the user's bearer token and returns only the HTTP status.
  auto post = [&](const std::string& path, const Json& body) {
    net::Request r;
    r.method = "POST";
    r.url = server->url() + path;
    r.headers = {{"Authorization", "Bearer " + *c.token()}, {"Content-Type", "application/json"}};
    r.body = body.dump();
    return net::request(r).status;
  };
  EXPECT_EQ(post("/v1/agents/metrics", {{"cpu_pct", 3.5}, {"machine_id", "m1"}}), 200);
  auto posted = server->posted();
  EXPECT_EQ(posted["metrics"][0]["cpu_pct"], 3.5);

  net::Request m;
  m.url = server->url() + "/download/manifest.json";
  // The manifest is an empty object until set_manifest replaces it.
  EXPECT_EQ(Json::parse(net::request(m).body), Json::object());
  server->set_manifest({{"linux", {{"version", "9.9.9"}}}});
  EXPECT_EQ(Json::parse(net::request(m).body)["linux"]["version"], "9.9.9");
}

}  // namespace
}  // namespace tavro_agent::testing
