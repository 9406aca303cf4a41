// Operators' callbacks, window operations and the remote console.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

struct RecordingTray : web_app::TrayControl {
  void set_remote(bool active) override { remote.push_back(active); }
  void set_unattended(bool) override {}
  std::vector<bool> remote;
};

TEST_F(ControllerTest, RemoteConfirmationsAreNumberedAndAnsweredByTheirOwnId) {
  web_app::Api& a = start_signed_in();
  auto first = std::async(std::launch::async, [&] {
    return a.remote_confirm("echo_tool", "Repite", Json{{"text", "1"}});
  });
  Json card1 = window.next("confirm");
  auto second = std::async(std::launch::async, [&] {
    return a.remote_confirm("delete_path", "Elimina", Json::object());
  });
  Json card2 = window.next("confirm");
  EXPECT_EQ(card1.dump(),
            R"({"type":"confirm","id":"remote:1","tool_name":"echo_tool","description":"(remoto) Repite","args":{"text":"1"}})");
  EXPECT_EQ(card2["id"], "remote:2");
  a.confirm("remote:2", true);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  a.confirm("remote:1", false);
  EXPECT_FALSE(first.get());
}

TEST_F(ControllerTest, ConnectionApprovalAnsweredOrTimedOut) {
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = fresh_token();
  web_app::ApiDeps deps;
  deps.approval_timeout = 300ms;
  web_app::Api& a = start(id, deps);
  window.next("bubble");

  auto answered = std::async(std::launch::async, [&] { return a.approval_request("Luis", "s1"); });
  EXPECT_EQ(window.next("confirm").dump(),
            R"({"type":"confirm","id":"approval:s1","tool_name":"Conexión remota","description":"Luis solicita conectarse a este equipo. ¿Aceptar?","args":{}})");
  a.confirm("approval:s1", true);
  EXPECT_TRUE(answered.get());

  // Nobody answers: refused; a late answer changes nothing.
  EXPECT_FALSE(a.approval_request("", "s2"));
  EXPECT_EQ(window.next("confirm")["description"],
            "Un operador solicita conectarse a este equipo. ¿Aceptar?");
  a.confirm("approval:s2", true);
}

TEST_F(ControllerTest, RemoteSessionHidesAndShowsTheWindowAndSwitchesTheTray) {
  web_app::Api& a = start_signed_in();
  auto tray = std::make_shared<RecordingTray>();
  a.set_tray(tray);
  a.on_remote_session(true);
  EXPECT_EQ(window.next("remote_activity").dump(),
            R"({"type":"remote_activity","summary":"Sesión remota iniciada"})");
  a.on_remote_session(false);
  EXPECT_EQ(window.next("remote_activity")["summary"], "Sesión remota finalizada");
  window.fail_hide = true;
  a.on_remote_session(true);
  EXPECT_EQ(window.next("remote_activity")["summary"], "Sesión remota iniciada");
  EXPECT_EQ(window.ops(), (std::vector<std::string>{"hide", "show", "hide", "minimize"}));
  EXPECT_EQ(tray->remote, (std::vector<bool>{true, false, true}));
  a.notify_remote("Lista procesos: list_processes");
  EXPECT_EQ(window.next("remote_activity")["summary"], "Lista procesos: list_processes");
}

TEST_F(ControllerTest, RemoteConfirmBeforeTheLoopIsRefused) {
  web_app::ApiDeps deps;
  deps.load_identity = [] { return Identity{}; };
  web_app::Api idle(deps);
  EXPECT_FALSE(idle.remote_confirm("echo_tool", "x", Json::object()));
}

TEST_F(ControllerTest, ConsoleNeedsSignIn) {
  Identity id;
  id.machine_id = kMachine;
  web_app::Api& a = start(id);
  window.next("need_login");
  a.open_remote_console();
  EXPECT_EQ(window.next("error")["message"], "Inicia sesión antes de abrir la consola.");
  EXPECT_TRUE(window.opened().empty());
  EXPECT_TRUE(window.browsed().empty());
}

TEST_F(ControllerTest, ConsoleOpensInASecondWindowWithTheDashboardToken) {
  web_app::Api& a = start_signed_in();
  a.open_remote_console();
  ASSERT_TRUE(eventually([&] { return !window.opened().empty(); }));
  auto w = window.opened()[0];
  EXPECT_EQ(w.title, "RadadUV — Consola remota");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  EXPECT_TRUE(w.maximized);
  const std::string prefix = server->url() + "/remote?token=";
  ASSERT_EQ(w.url.rfind(prefix, 0), 0u) << w.url;
  const std::string suffix = std::string("&viewer=1&self=") + kMachine;
  ASSERT_GT(w.url.size(), prefix.size() + suffix.size());
  EXPECT_EQ(w.url.substr(w.url.size() - suffix.size()), suffix);
  EXPECT_TRUE(window.browsed().empty());
}

TEST_F(ControllerTest, ConsoleFallsBackToTheBrowserAndReportsWhenBothFail) {
  web_app::Api& a = start_signed_in();
  window.open_window_ok = false;
  a.open_remote_console();
  ASSERT_TRUE(eventually([&] { return !window.browsed().empty(); }));
  EXPECT_EQ(window.browsed()[0], window.opened()[0].url);
  window.browser_ok = false;
  a.open_remote_console();
  EXPECT_EQ(window.next("error")["message"], "No se pudo abrir la consola remota.");
}

TEST_F(ControllerTest, ConsoleRefusedWithItsStatus) {
  web_app::Api& a = start_signed_in();
  server->fail_next("POST", "/v1/auth/exchange_dashboard", 401, Json{{"detail", "no"}});
  a.open_remote_console();
  EXPECT_EQ(window.next("error")["message"], "No se pudo abrir la consola (401).");
  EXPECT_TRUE(window.opened().empty());
}

TEST_F(ControllerTest, ConsoleWithUnreachableBackendReportsTheTransportError) {
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = "algo";
  web_app::ApiDeps deps;
  deps.backend_url = "http://127.0.0.1:9";
  web_app::Api& a = start(id, deps);
  window.next("error");  // the start-up fails the same way
  a.open_remote_console();
  Json err = window.next("error");
  ASSERT_TRUE(err["message"].is_string()) << err;
  EXPECT_EQ(err["message"].get<std::string>().rfind("Consola remota: ", 0), 0u) << err;
  EXPECT_GT(err["message"].get<std::string>().size(), std::string("Consola remota: ").size());
  EXPECT_TRUE(window.opened().empty());
}

TEST_F(ControllerTest, WindowOperationsAndQuit) {
  int exit_code = -1;
  Identity id;
  id.machine_id = kMachine;
  web_app::ApiDeps deps;
  deps.exit_process = [&](int code) { exit_code = code; };
  web_app::Api& a = start(id, deps);
  a.minimize();
  a.quit();
  EXPECT_EQ(window.ops(), (std::vector<std::string>{"minimize", "close"}));
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace tavro_agent::testing
