// What the user is told when the controller cannot do what was asked: a start that ended
// without a conversation, a message with nowhere to go, a setting that was not saved.

#include <functional>

#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// The exact text expected for a message sent after a start that never connected.
const std::string kNotConnected =
    "Mensaje no enviado: el agente no está conectado. Reinicia el programa para volver a "
    "intentarlo.";

Json last_of(const std::vector<Json>& events, const std::string& type) {
  // The events are scanned from newest to oldest. A null Json means the window never got an event
  // of that type.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if ((*it)["type"] == type) return *it;
  return Json();
}

TEST_F(ControllerTest, FailedStartLeavesNoSpinnerAndSendSaysItWentNowhere) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the controller starts
    bool stored_token;
    std::string backend_url;        // empty: the test backend
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"backend down", [] {}, true, "http://127.0.0.1:9", "Error inicializando: "},
      {"handshake refused",
       [&] { server->fail_next("POST", "/v1/machines/handshake", 500, Json{{"detail", "roto"}}); },
       true, "", "Error inicializando: "},
      {"registration refused",
       [&] { server->fail_next("POST", "/v1/machines/register", 500, Json{{"detail", "lleno"}}); },
       true, "", "Error inicializando: "},
      {"sign-in abandoned", [] {}, false, "", "Login requerido"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Identity id;
    id.machine_id = std::string(kMachine) + "-" + std::to_string(++n);  // never registered
    if (c.stored_token) id.jwt_token = fresh_token();
    web_app::ApiDeps deps;
    deps.backend_url = c.backend_url;
    web_app::Api& a = start(id, deps);
    if (!c.stored_token) {
      window.next("need_login");
      a.login("", "");
    }
    Json err = window.next("error");
    EXPECT_EQ(err["message"].get<std::string>().rfind(c.error_prefix, 0), 0u) << err;
    // The condition is met when the busy status was never shown or was last cleared with an empty
    // label.
    ASSERT_TRUE(window.wait_until([](const std::vector<Json>& evs) {
      Json busy = last_of(evs, "busy");
      return busy.is_null() || busy["label"] == "";
    })) << "the status still says " << last_of(window.events(), "busy");

    a.send("hola");
    EXPECT_EQ(window.next("error")["message"], kNotConnected);
    EXPECT_TRUE(server->turns().empty());
    // Draining the window and destroying the Api keeps one case's events and controller out of the
    // next.
    window.skip_all();
    api.reset();
  }
}

TEST_F(ControllerTest, SendWhileStillSigningInSaysSoInsteadOfSilence) {
  Identity id;
  id.machine_id = kMachine;
  // With no stored token the controller asks for a login. A send before the login gets the "still
  // connecting" error, and after login a scripted turn reaches "done".
  web_app::Api& a = start(id);
  window.next("need_login");
  a.send("hola");
  EXPECT_EQ(window.next("error")["message"],
            "Mensaje no enviado: el agente todavía está conectando. Vuelve a enviarlo en un "
            "momento.");
  // Once connected, sending works as usual.
  a.login(kEmail, kPassword);
  window.next("bubble");
  server->script_next_turn(Json{{"events", Json::array({Json{{"type", "done"}}})}});
  a.send("hola");
  EXPECT_TRUE(wait_turn_status("done"));
}

TEST_F(ControllerTest, AutoModeThatCannotBeSavedAppliesForThisRunAndSaysSo) {
  web_app::Api& a = start_signed_in();
  fail_save = true;
  // The save throws, yet auto mode is still shown and kept in the identity. The error starts with
  // a fixed prefix and carries the exception text "cannot write".
  a.set_auto(true);
  EXPECT_EQ(window.next("auto_mode").dump(), R"({"type":"auto_mode","on":true})");
  const std::string msg = window.next("error")["message"];
  EXPECT_EQ(msg.rfind("No se pudo guardar el modo automático (se aplica solo hasta cerrar el "
                      "programa): ",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("cannot write"), std::string::npos) << msg;
  EXPECT_TRUE(a.identity().auto_mode);
  // A save that works says nothing more.
  fail_save = false;
  a.set_auto(false);
  window.next("auto_mode");
  // After a save that works, none of the events left in the window may be an error.
  for (const auto& e : window.rest()) EXPECT_NE(e["type"], "error") << e;
}

}  // namespace
}  // namespace tavro_agent::testing
