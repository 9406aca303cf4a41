/*
 * Declares the fixture every accessibility test derives from. The constructor resets the GUI
 * session, reinstalls the session listener and adds its own listener, sets the input pause to
 * zero, and gives the screen and input device one 1920x1080 monitor. The destructor restores the
 * pause and resets the session again. Element models and a pretend OS are installed on demand,
 * each replacing the previous one. Tool runners are loaded from the group on the first call() of
 * each test.
 */
#pragma once
// What the accessibility tool tests share: the stand-ins installed, a manual clock that moves
// on each sleep, the group's runners by name, and the "step" events of the session.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/mac_accessibility.h"
#include "tavro_agent/platform/standin/fake_screen.h"
#include "tavro_agent/platform/standin/fixture_mac_accessibility.h"
#include "tavro_agent/platform/standin/fixture_ui_automation.h"
#include "tavro_agent/platform/standin/recording_input.h"
#include "tavro_agent/platform/ui_automation.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/tools/ui_auto.h"

namespace tavro_agent::tools::ui_auto {

using base::Json;
using platform::FixtureMacAccessibility;
using platform::FixtureUiAutomation;

class UiAutoTest : public ::testing::Test {
 protected:
  UiAutoTest()
      : clock_scope_(clock_),
        input_scope_(platform::RecordingInput::opener(input_)),
        screen_scope_(platform::FakeScreen::opener(screen_)) {
    gui_session::reset_for_testing();
    reinstall_session_listener_for_testing();
    gui_session::add_listener([this](const std::string& event, const Json& payload) {
      // Only step events are kept, by their action text. Other events are ignored.
      if (event == "step") steps_.push_back(payload["action"].get<std::string>());
    });
    // The saved pause is set back by the destructor, and zero here keeps clicks and keys from
    // adding delays.
    pause_ = platform::input_pause();
    platform::set_input_pause(0);
    screen_.set_monitors({{0, 0, 1920, 1080}});
    // The input device gets the same size as the single monitor.
    input_.set_screen({1920, 1080});
  }
  ~UiAutoTest() override {
    platform::set_input_pause(pause_);
    gui_session::reset_for_testing();
  }

  /// Installs an element model built from `fixture` (Windows and Linux).
  FixtureUiAutomation& model(const std::string& fixture) {
    // Each call replaces the previous model: emplace destroys the old scope before installing the
    // new one.
    ua_ = std::make_shared<FixtureUiAutomation>(Json::parse(fixture));
    ua_scope_.emplace(ua_);
    return *ua_;
  }
  FixtureMacAccessibility& mac(const std::string& fixture) {
    // Same replacement rule for the macOS tree.
    ax_ = std::make_shared<FixtureMacAccessibility>(Json::parse(fixture));
    ax_scope_.emplace(ax_);
    return *ax_;
  }
  // Pretends to be os until the next call or the end of the test. emplace ends the previous
  // pretence first.
  void on(base::Os os) { os_.emplace(os); }

  Json call(const std::string& tool, const Json& args = Json::object()) {
    if (rows_.empty()) {
      // Runners are loaded once, always for Linux, while the OS a call acts for follows on(). at()
      // throws for an unknown tool name.
      for (auto& r : ui_auto_group().load(base::Os::Linux)) rows_[r.name] = r.runner;
    }
    return rows_.at(tool)(args);
  }
  gui_session::SessionPtr start(int max_steps = 50) {
    // Starts a session under a fixed name with the given step budget.
    return gui_session::start("prueba", max_steps);
  }

  /// Sleeps in milliseconds, in order.
  std::vector<long> sleeps() const {
    std::vector<long> out;
    // count() is taken as it stands, so this reads the clock's sleeps as milliseconds.
    for (auto d : clock_.sleeps()) out.push_back(static_cast<long>(d.count()));
    return out;
  }

  base::ManualClock clock_{true};
  gui::ScopedClockForTesting clock_scope_;
  platform::RecordingInput input_;
  platform::ScopedInputDeviceForTesting input_scope_;
  platform::FakeScreen screen_;
  platform::ScopedScreenForTesting screen_scope_;
  // Action text of every step event, in order.
  std::vector<std::string> steps_;

 private:
  double pause_ = 0;
  // Tool name to runner, filled by the first call().
  std::map<std::string, base::ToolRunner> rows_;
  std::shared_ptr<FixtureUiAutomation> ua_;
  std::optional<platform::ScopedUiAutomationForTesting> ua_scope_;
  std::shared_ptr<FixtureMacAccessibility> ax_;
  std::optional<platform::ScopedMacAccessibilityForTesting> ax_scope_;
  std::optional<base::ScopedPlatformForTesting> os_;
};

}  // namespace tavro_agent::tools::ui_auto
