// Operators' callbacks, window operations and the remote console.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tavro_agent/base/clock.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

struct RecordingTray : web_app::TrayControl {
  // Keeps each set_remote value in call order. Unattended changes are ignored.
  void set_remote(bool active) override { remote.push_back(active); }
  void set_unattended(bool) override {}
  std::vector<bool> remote;
};

TEST_F(ControllerTest, RemoteConfirmationsAreNumberedAndAnsweredByTheirOwnId) {
  web_app::Api& a = start_signed_in();
  // remote_confirm returns a one-shot at once. Cards are numbered remote:1, remote:2 in call
  // order, and each answer completes only the card with that id.
  auto first = a.remote_confirm("echo_tool", "Repite", Json{{"text", "1"}});
  Json card1 = window.next("confirm");
  auto second = a.remote_confirm("delete_path", "Elimina", Json::object());
  Json card2 = window.next("confirm");
  EXPECT_EQ(card1.dump(),
            R"({"type":"confirm","id":"remote:1","tool_name":"echo_tool","description":"(remoto) Repite","args":{"text":"1"}})");
  EXPECT_EQ(card2["id"], "remote:2");
  // The call returned at once; the answer completes the one-shot later.
  EXPECT_FALSE(first->done().cancelled());
  a.confirm("remote:2", true);
  EXPECT_EQ(second->peek(), std::optional<bool>(true));
  // An empty peek means the first card is still unanswered after remote:2 was answered.
  EXPECT_FALSE(first->peek());
  a.confirm("remote:1", false);
  EXPECT_EQ(first->peek(), std::optional<bool>(false));
  a.confirm("remote:1", true);  // already answered
  EXPECT_EQ(first->peek(), std::optional<bool>(false));
}

TEST_F(ControllerTest, ConnectionApprovalWaitsEightySecondsOnTheClock) {
  // The manual clock moves only when the test advances it. wait_for_sleepers confirms the request
  // is already waiting on the clock, so an advance cannot happen before the wait starts.
  base::ManualClock clock;
  web_app::ApiDeps deps;
  deps.clock = &clock;
  web_app::Api& a = start_signed_in(false, deps);

  auto answered = std::async(std::launch::async, [&] { return a.approval_request("Luis", "s1"); });
  EXPECT_EQ(window.next("confirm").dump(),
            R"({"type":"confirm","id":"approval:s1","tool_name":"Conexión remota","description":"Luis solicita conectarse a este equipo. ¿Aceptar?","args":{}})");
  a.confirm("approval:s1", true);
  EXPECT_TRUE(answered.get());

  // Nobody answers: still waiting just before 80 s, refused at 80 s.
  auto unanswered = std::async(std::launch::async, [&] { return a.approval_request("", "s2"); });
  EXPECT_EQ(window.next("confirm")["description"],
            "Un operador solicita conectarse a este equipo. ¿Aceptar?");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // At 79.9 s the future is still pending; the 200 ms real wait only checks that. Another 100 ms
  // reaches exactly 80 s, and the request is refused.
  clock.advance(79'900ms);
  EXPECT_EQ(unanswered.wait_for(200ms), std::future_status::timeout);
  clock.advance(100ms);
  EXPECT_FALSE(unanswered.get());
  // The late answer is dropped: a new request for the same session asks again.
  a.confirm("approval:s2", true);
  auto again = std::async(std::launch::async, [&] { return a.approval_request("Eva", "s2"); });
  // A new card appears, so the late confirm for s2 did not answer this request.
  EXPECT_EQ(window.next("confirm")["description"], "Eva solicita conectarse a este equipo. ¿Aceptar?");
  EXPECT_EQ(again.wait_for(200ms), std::future_status::timeout);
  a.confirm("approval:s2", false);
  EXPECT_FALSE(again.get());

  // A repeated request while the first waits shares its card and its answer.
  auto one = std::async(std::launch::async, [&] { return a.approval_request("Luis", "s3"); });
  window.next("confirm");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The second sleeper shows the repeat is waiting too. One confirm answers both, and the loop
  // below checks that no second card was pushed.
  auto repeat = std::async(std::launch::async, [&] { return a.approval_request("Luis", "s3"); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  a.confirm("approval:s3", true);
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(repeat.get());
  for (const auto& e : window.rest()) EXPECT_NE(e["type"], "confirm") << e;
}

TEST_F(ControllerTest, RemoteSessionHidesAndShowsTheWindowAndSwitchesTheTray) {
  web_app::Api& a = start_signed_in();
  auto tray = std::make_shared<RecordingTray>();
  a.set_tray(tray);
  // Starting a session hides the window and switches the tray on. Ending it shows the window and
  // switches the tray off. With fail_hide set, the hide throws and the window is minimized
  // instead, while the tray and the activity event still follow. That gives ops hide, show, hide,
  // minimize.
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

// A hidden window with a card on it could never be answered: while a remote card or a
// connection request is open the window is shown, and hidden again once the last one goes.
TEST_F(ControllerTest, RemoteCardsShowTheHiddenWindowUntilAnswered) {
  base::ManualClock clock;
  web_app::ApiDeps deps;
  deps.clock = &clock;
  web_app::Api& a = start_signed_in(false, deps);
  // Returns only the operations recorded since its previous call. It uses seen, captured by value
  // in a mutable lambda.
  auto ops_since = [&, seen = size_t{0}]() mutable {
    auto all = window.ops();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return fresh;
  };
  using Ops = std::vector<std::string>;

  a.on_remote_session(true);
  EXPECT_EQ(ops_since(), Ops{"hide"});
  auto shot = a.remote_confirm("echo_tool", "Repite", Json::object());
  EXPECT_EQ(ops_since(), Ops{"show"});
  auto approval = std::async(std::launch::async, [&] { return a.approval_request("Luis", "s1"); });
  window.next("confirm");
  window.next("confirm");
  // Answering the card alone changes nothing. The window is hidden again only after the connection
  // request closes as well.
  a.confirm("remote:1", true);
  EXPECT_EQ(ops_since(), Ops{}) << "the connection request is still open";
  a.confirm("approval:s1", true);
  EXPECT_TRUE(approval.get());
  EXPECT_EQ(ops_since(), Ops{"hide"});

  // An abandoned card and an expired request let the window go as well.
  auto dropped = a.remote_confirm("echo_tool", "Repite", Json::object());
  EXPECT_EQ(ops_since(), Ops{"show"});
  // Abandoning the card closes it just as an answer would.
  dropped->abandon();
  EXPECT_EQ(ops_since(), Ops{"hide"});
  auto expired = std::async(std::launch::async, [&] { return a.approval_request("", "s2"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ops_since(), Ops{"show"});
  // At 80 s the request expires, is refused, and the window goes.
  clock.advance(80s);
  EXPECT_FALSE(expired.get());
  EXPECT_EQ(ops_since(), Ops{"hide"});

  // A session that starts while a card waits leaves the window up until it is answered.
  a.on_remote_session(false);
  // Ending the session shows the window. A card opened while the window is shown adds no
  // operation.
  EXPECT_EQ(ops_since(), Ops{"show"});
  auto pending = a.remote_confirm("echo_tool", "Repite", Json::object());
  EXPECT_EQ(ops_since(), Ops{});
  a.on_remote_session(true);
  // Starting a session while the card waits shows the window rather than hiding it. Its id is
  // remote:3 because numbering continues across the test.
  EXPECT_EQ(ops_since(), Ops{"show"});
  a.confirm("remote:3", false);
  EXPECT_EQ(ops_since(), Ops{"hide"});
}

TEST_F(ControllerTest, RemoteConfirmBeforeTheLoopOrAfterTheControllerIsRefused) {
  web_app::ApiDeps deps;
  // An Api that was never started has no loop, so remote_confirm returns a one-shot already
  // answered false.
  deps.load_identity = [] { return Identity{}; };
  auto idle = std::make_unique<web_app::Api>(deps);
  EXPECT_EQ(idle->remote_confirm("echo_tool", "x", Json::object())->peek(),
            std::optional<bool>(false));
  // Callbacks taken before the Api is destroyed refuse confirm and approval afterwards. notify and
  // session must still return normally.
  web_app::RemoteCallbacks cb = idle->remote_callbacks();
  idle.reset();
  EXPECT_EQ(cb.confirm("echo_tool", "x", Json::object())->peek(), std::optional<bool>(false));
  EXPECT_FALSE(cb.approval("Luis", "s1"));
  cb.notify("nada");
  cb.session(true);
}

TEST_F(ControllerTest, ConsoleNeedsSignIn) {
  // An identity with no token leads to the sign-in prompt, and the console is refused with no
  // window and no browser.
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
  // The URL is the server URL, "/remote?token=", the token, then "&viewer=1&self=" and the machine
  // id. The size check proves the token between them is not empty.
  const std::string prefix = server->url() + "/remote?token=";
  ASSERT_EQ(w.url.rfind(prefix, 0), 0u) << w.url;
  const std::string suffix = std::string("&viewer=1&self=") + kMachine;
  ASSERT_GT(w.url.size(), prefix.size() + suffix.size());
  EXPECT_EQ(w.url.substr(w.url.size() - suffix.size()), suffix);
  EXPECT_TRUE(window.browsed().empty());
}

TEST_F(ControllerTest, ConsoleFallsBackToTheBrowserAndReportsWhenBothFail) {
  web_app::Api& a = start_signed_in();
  // When open_window fails, the browser gets the same URL. When both fail, one error is reported.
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
  // The dashboard exchange answers 401, so its status goes into the message and no window opens.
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
  // Nothing listens on port 9. The start-up error is taken first, so the next error is the
  // console's.
  deps.backend_url = "http://127.0.0.1:9";
  web_app::Api& a = start(id, deps);
  window.next("error");  // the start-up fails the same way
  a.open_remote_console();
  Json err = window.next("error");
  ASSERT_TRUE(err["message"].is_string()) << err;
  EXPECT_EQ(err["message"].get<std::string>().rfind("Consola remota: ", 0), 0u) << err;
  // The message must hold transport text after the prefix, not the prefix alone.
  EXPECT_GT(err["message"].get<std::string>().size(), std::string("Consola remota: ").size());
  EXPECT_TRUE(window.opened().empty());
}

TEST_F(ControllerTest, WindowOperationsAndQuit) {
  int exit_code = -1;
  Identity id;
  id.machine_id = kMachine;
  web_app::ApiDeps deps;
  // exit_process is injected so quit records the code instead of ending the test process. Quit
  // closes the window and exits with 0.
  deps.exit_process = [&](int code) { exit_code = code; };
  web_app::Api& a = start(id, deps);
  a.minimize();
  a.quit();
  EXPECT_EQ(window.ops(), (std::vector<std::string>{"minimize", "close"}));
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace tavro_agent::testing
