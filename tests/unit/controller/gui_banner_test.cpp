// The window's banner of the automation session and its stop button.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "controller_fixture.h"
#include "tavro_agent/tools/gui_session.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace gs = tools::gui_session;

// Builds a tool_call message as a turn carries it, with requires_confirm false so no confirmation
// card should come before the tool runs.
Json call(const std::string& id, const std::string& name, Json args) {
  Json c = Json::object();
  c["type"] = "tool_call";
  c["tool_call_id"] = id;
  c["tool_name"] = name;
  c["args"] = std::move(args);
  c["requires_confirm"] = false;
  return c;
}

// True when the tool log holds this exact entry, such as "gui_wait:admitted".
bool has(const std::vector<std::string>& calls, const std::string& what) {
  return std::find(calls.begin(), calls.end(), what) != calls.end();
}

class GuiBannerTest : public ControllerTest {
 protected:
  // Ends any session a test left open before the fixture's own teardown, so one test's stop flag
  // or step count cannot carry into the next.
  void TearDown() override {
    gs::end();
    ControllerTest::TearDown();
  }
};

TEST_F(GuiBannerTest, EveryChangeOfTheSessionReachesThePageAndItsButtonStopsIt) {
  web_app::Api& a = start_signed_in();
  // Starting the session pushes a gui_session event with state active, purpose, a budget of 20 and
  // 0 steps used.
  gs::start("Configurar correo", 20);
  Json started = window.next("gui_session");
  EXPECT_EQ(started["state"], "active");
  EXPECT_EQ(started["purpose"], "Configurar correo");
  EXPECT_EQ(started["budget"], 20);
  EXPECT_EQ(started["steps"], 0);
  // An operator's action counts too: the banner follows the session, not the chat.
  ASSERT_TRUE(gs::check_and_step("click 1,2").admitted);
  Json step = window.next("gui_session");
  EXPECT_EQ(step["steps"], 1);
  EXPECT_EQ(step["purpose"], "Configurar correo");

  // The page first shows the session as stopped. The test then polls for the session's stop flag
  // rather than assuming stop_gui_session set it before returning. Once the flag is set, any
  // further step is refused with the user-stop message.
  a.stop_gui_session();
  Json stopped = window.next("gui_session");
  EXPECT_EQ(stopped["state"], "stopped");
  ASSERT_TRUE(eventually([] { return gs::current() && gs::current()->stop_requested(); }));
  EXPECT_EQ(gs::check_and_step("click 3,4").error, "Sesion detenida por el usuario.");

  // A reloaded page learns of the open session.
  window.skip_all();
  // After skip_all, only events sent from here on count. frontend_ready must replay the session as
  // it stands now, which is stopped, not its first active state.
  a.frontend_ready();
  EXPECT_EQ(window.next("gui_session")["state"], "stopped");

  gs::end("hecho");
  EXPECT_EQ(window.next("gui_session")["state"], "ended");
}

TEST_F(GuiBannerTest, StoppingATurnStopsTheDesktopActionItWasRunning) {
  web_app::Api& a = start_signed_in();
  auto session = gs::start("Escribir", 10);
  // A 5 second wait keeps the desktop action running, so the stop lands while the action is still
  // in progress.
  turn(a, Json::array({call("c1", "gui_wait", Json{{"seconds", 5}})}));
  ASSERT_TRUE(eventually([] { return has(tool_log().snapshot(), "gui_wait:admitted"); }));
  a.stop();
  ASSERT_TRUE(eventually([] { return has(tool_log().snapshot(), "gui_wait:stopped"); }));
  EXPECT_TRUE(session->stop_requested());
  // The step admitted before the stop still counts against the budget.
  EXPECT_EQ(session->steps_used(), 1);
}

TEST_F(GuiBannerTest, StoppingATurnOutsideDesktopToolsLeavesTheSessionAlone) {
  web_app::Api& a = start_signed_in();
  auto session = gs::start("Otra cosa", 10);
  // slow_tool blocks until it is released, so the turn is still running when stop comes. The chat
  // shows the stop bubble, but the session's flag stays false because the running tool is not a
  // desktop tool.
  turn(a, Json::array({call("c1", "slow_tool", Json::object())}));
  ASSERT_TRUE(tool_log().wait_slow_started());
  a.stop();
  EXPECT_EQ(window.next("bubble")["text"], "⏹ Ejecución detenida.");
  tool_log().release_slow_tool();
  ASSERT_TRUE(eventually([] { return has(tool_log().snapshot(), "slow_tool:done"); }));
  EXPECT_FALSE(session->stop_requested());
}

}  // namespace
}  // namespace tavro_agent::testing
