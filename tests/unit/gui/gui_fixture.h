#pragma once
// The screen and input tools over the stand-ins: a fake screen, a recording input device, a
// clock that never really waits, and the agent's data folder in a temporary folder.

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/standin/fake_screen.h"
#include "tavro_agent/platform/standin/recording_input.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_session.h"

namespace tavro_agent::testing {

namespace gui = tools::gui;
namespace gui_session = tools::gui_session;
using tools::ToolGroup;

class GuiToolsTest : public ::testing::Test {
 protected:
  GuiToolsTest() {
    reload_config_for_testing();
    screen.set_monitors({{0, 0, 1920, 1080}});
    screen.set_painter([](int, int) { return 0x203040u; });
    input.set_screen({1920, 1080});
    gui_session::reset_for_testing();
    gui::set_password_prompt(nullptr);
  }
  ~GuiToolsTest() override {
    gui_session::reset_for_testing();
    gui::set_password_prompt(nullptr);
  }

  /// Runs a tool of the group by name.
  base::Json call(const std::string& tool, const base::Json& args = base::Json::object()) {
    for (const auto& row : group.load(base::current_os())) {
      if (row.name == tool) return row.runner(args);
    }
    ADD_FAILURE() << "no tool " << tool;
    return nullptr;
  }

  /// Opens a session and forgets the probe's pointer moves.
  void start(int max_steps = 100) {
    base::Json r = call("gui_session_start", {{"purpose", "prueba"}, {"max_steps", max_steps}});
    ASSERT_EQ(r["success"], true) << r.dump();
    input.clear();
  }

  std::filesystem::path log_dir() { return *gui_session::current()->cached_log_dir(); }

  TempDir data;
  ScopedEnv local_app_data{"LOCALAPPDATA", data.path().string()};
  platform::FakeScreen screen;
  platform::RecordingInput input;
  platform::ScopedScreenForTesting screen_scope{platform::FakeScreen::opener(screen)};
  platform::ScopedInputDeviceForTesting input_scope{platform::RecordingInput::opener(input)};
  base::ManualClock clock{true};
  gui::ScopedClockForTesting clock_scope{clock};
  ToolGroup group = gui::gui_group();
};

}  // namespace tavro_agent::testing
