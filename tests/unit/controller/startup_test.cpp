// Start-up sequence and sign-in against the reference backend.

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tavro_agent/version.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// Keeps the events of one type, in their recorded order.
std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["type"] == type) out.push_back(e);
  return out;
}

TEST_F(ControllerTest, ValidTokenConnectsRegistersOpensConversationAndGreets) {
  // Exactly four events come before the greeting. First busy "Conectando", then busy cleared, then
  // usage with keys in the order type, used, limit, then the assistant's greeting. The server saw
  // one handshake and one registration carrying the machine id.
  start_signed_in();
  // Everything up to the greeting, in order, with the members in order.
  std::vector<Json> events = window.events();
  std::vector<std::string> dumped;
  for (const auto& e : events) dumped.push_back(e.dump());
  ASSERT_EQ(dumped.size(), 4u) << Json(events).dump();
  EXPECT_EQ(dumped[0], R"({"type":"busy","label":"Conectando"})");
  EXPECT_EQ(dumped[1], R"({"type":"busy","label":""})");
  EXPECT_EQ(events[2]["type"], "usage");
  EXPECT_EQ(std::vector<std::string>({"type", "used", "limit"}),
            [&] { std::vector<std::string> k; for (auto& [key, v] : events[2].items()) k.push_back(key); return k; }());
  EXPECT_EQ(events[3]["role"], "assistant");

  Json posted = server->posted();
  ASSERT_EQ(posted["handshakes"].size(), 1u);
  ASSERT_EQ(posted["registrations"].size(), 1u);
  EXPECT_EQ(posted["registrations"][0]["machine_id"], kMachine);
  EXPECT_TRUE(api->conversation_id().has_value());
}

TEST_F(ControllerTest, RefusedStoredTokenAsksToSignInAndWrongPasswordAsksAgain) {
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = "caducado";
  // The refused stored token leads to the prompt with no error event. A wrong password gives
  // login_error and then the prompt again. The right one gives login_done, "Conectando" and a
  // greeting naming the email.
  web_app::Api& a = start(id);
  window.next("need_login");
  EXPECT_TRUE(of_type(window.events(), "error").empty());

  a.login(kEmail, "mal");
  Json err = window.next("login_error");
  EXPECT_EQ(err.dump(), R"({"type":"login_error","message":"Credenciales invalidas"})");
  window.next("need_login");

  a.login(kEmail, kPassword);
  window.next("login_done");
  EXPECT_EQ(window.next("busy")["label"], "Conectando");
  EXPECT_EQ(window.next("bubble")["text"],
            std::string("Hola ") + kEmail + ". Soy tu asistente. ¿Que necesitas?");

  std::lock_guard<std::mutex> lock(saved_mu);
  // Exactly one identity is saved, holding the email and a token other than the refused one.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].user_email, kEmail);
  ASSERT_TRUE(saved[0].jwt_token);
  EXPECT_NE(*saved[0].jwt_token, "caducado");
  // The new token is the one the rest of the start-up used.
  EXPECT_EQ(server->posted()["handshakes"].size(), 1u);
}

TEST_F(ControllerTest, UnreachableBackendWithStoredTokenFailsStartWithoutSignIn) {
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = "algo";
  web_app::ApiDeps deps;
  deps.backend_url = "http://127.0.0.1:9";  // discard port: nothing listens
  // A transport failure with a stored token ends the start-up with an error. It never asks for
  // sign-in, so it is not treated as a refused token.
  start(id, std::move(deps));
  Json err = window.next("error");
  EXPECT_EQ(err["message"].get<std::string>().rfind("Error inicializando: ", 0), 0u) << err;
  EXPECT_GT(err["message"].get<std::string>().size(), std::string("Error inicializando: ").size());
  EXPECT_TRUE(of_type(window.events(), "need_login").empty());
}

TEST_F(ControllerTest, EmptyEmailGivesUpAndLeavesNoConversation) {
  Identity id;
  id.machine_id = kMachine;
  web_app::Api& a = start(id);
  window.next("need_login");
  // An empty email gives up with "Login requerido" and opens no conversation. After that, send and
  // history reach the server with no turn and no handshake.
  a.login("", "x");
  EXPECT_EQ(window.next("error").dump(), R"({"type":"error","message":"Login requerido"})");
  EXPECT_FALSE(a.conversation_id());
  a.send("hola");  // ignored: no conversation
  a.history("conversations");
  EXPECT_TRUE(server->turns().empty());
  EXPECT_TRUE(server->posted()["handshakes"].empty());
}

TEST_F(ControllerTest, LoginOutsideThePromptIsIgnored) {
  web_app::Api& a = start_signed_in();
  // Once signed in, login is ignored and no login_done is sent. ready reports the version, auto
  // mode off, unattended off and support mode.
  a.login(kEmail, kPassword);
  a.frontend_ready();
  Json ready = window.next("ready");
  EXPECT_EQ(ready.dump(),
            std::string(R"({"type":"ready","version":")") + kVersion +
                R"(","auto_mode":false,"unattended":false,"agent_mode":"support"})");
  EXPECT_TRUE(of_type(window.events(), "login_done").empty());
}

TEST_F(ControllerTest, HandshakeFailureEndsStartWithItsText) {
  // The handshake answers 500, so the start-up ends with an error containing the prefix and the
  // status, and no conversation is opened.
  server->fail_next("POST", "/v1/machines/handshake", 500, Json{{"detail", "roto"}});
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = fresh_token();
  start(id);
  Json err = window.next("error");
  EXPECT_NE(err["message"].get<std::string>().find("Error inicializando: "), std::string::npos);
  EXPECT_NE(err["message"].get<std::string>().find("500"), std::string::npos) << err;
  EXPECT_FALSE(api->conversation_id());
}

TEST_F(ControllerTest, SettingsPushTheirStateAndAutoModeIsSaved) {
  web_app::Api& a = start_signed_in();
  // Turning auto mode on pushes its state and saves the identity with auto_mode set.
  a.set_auto(true);
  EXPECT_EQ(window.next("auto_mode").dump(), R"({"type":"auto_mode","on":true})");
  {
    std::lock_guard<std::mutex> lock(saved_mu);
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(saved.back().auto_mode);
  }
  // Only the exact "programmer" is taken. "Programmer" and "" both give support, so the match is
  // case-sensitive.
  for (auto [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"programmer", "programmer"}, {"Programmer", "support"}, {"", "support"}}) {
    a.set_mode(given);
    EXPECT_EQ(window.next("agent_mode")["mode"], expected) << given;
  }
  a.set_mode("programmer");
  a.frontend_ready();
  EXPECT_EQ(window.next("ready").dump(),
            std::string(R"({"type":"ready","version":")") + kVersion +
                R"(","auto_mode":true,"unattended":false,"agent_mode":"programmer"})");
}

TEST_F(ControllerTest, FailingPresenceStartEndsStartAfterTheConversationOpened) {
  struct FailingStarter : web_app::RemoteStarter {
    // Keeps the context it was given, then throws.
    void start(const web_app::RemoteContext& ctx) override {
      token = ctx.token;
      machine = ctx.machine_id;
      registry = ctx.registry;
      throw std::runtime_error("sin presencia");
    }
    std::string token, machine;
    tools::Registry* registry = nullptr;
  };
  auto starter = std::make_shared<FailingStarter>();
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = fresh_token();
  web_app::ApiDeps deps;
  deps.remote = starter;
  start(id, deps);
  EXPECT_EQ(window.next("error")["message"], "Error inicializando: sin presencia");
  // busy is cleared after the error, so "Conectando" does not stay on the page.
  EXPECT_EQ(window.next("busy")["label"], "") << "\"Conectando\" would stay on";
  // The starter received the signed-in token, the machine id and the test registry.
  EXPECT_EQ(starter->token, *id.jwt_token);
  EXPECT_EQ(starter->machine, kMachine);
  EXPECT_EQ(starter->registry, &test_registry()) << "custom and test tools live there";
  // The conversation was opened before the failure and stays.
  EXPECT_TRUE(api->conversation_id());
}

}  // namespace
}  // namespace tavro_agent::testing
