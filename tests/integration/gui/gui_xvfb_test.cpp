// The screen and input tools on a real X server: the screenshot's image point of a target,
// clicked, lands on the target on every monitor and screen size; text and keys arrive.
#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/config.h"
#include "tavro_agent/image/image.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_session.h"

// Last: Xlib's macros clash with names in the headers above.
#include "support/x_monitors.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
namespace gui_session = tools::gui_session;

class GuiOnX : public ::testing::Test {
 protected:
  // Resets the session after each test so the next test starts with no session open.
  void TearDown() override { gui_session::reset_for_testing(); }

  // The X server is started before the config is reloaded and the session is reset, so both are
  // made after the new display exists; this must run before call().
  void serve(const std::string& screen) {
    x_ = std::make_unique<Xvfb>(screen);
    reload_config_for_testing();
    gui_session::reset_for_testing();
    group_ = tools::gui::gui_group();
    rows_ = group_.load(base::current_os());
  }

  // Looks the tool up by name among the rows that serve() loaded; an unknown name records a
  // failure and returns a null Json.
  Json call(const std::string& tool, const Json& args = Json::object()) {
    for (const auto& row : rows_) {
      if (row.name == tool) return row.runner(args);
    }
    ADD_FAILURE() << "no tool " << tool;
    return nullptr;
  }

  // The centre of the target's magenta pixels in the latest screenshot of the session, in
  // image coordinates.
  std::pair<int, int> target_in_last_screenshot() {
    // The newest screenshot is taken to be the greatest path among the files whose name holds
    // "_screenshot.png".
    auto dir = *gui_session::current()->cached_log_dir();
    std::filesystem::path latest;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      if (f.path().filename().string().find("_screenshot.png") != std::string::npos &&
          f.path() > latest) {
        latest = f.path();
      }
    }
    platform::Image img = image::decode_png(read_bytes(latest));
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        // Pixels are three bytes each, with rows `stride` bytes apart; the thresholds accept
        // ff00ff with some tolerance.
        const uint8_t* p = &img.data[size_t(y) * img.stride + size_t(x) * 3];
        if (p[0] > 200 && p[1] < 60 && p[2] > 200) {
          sx += x;
          sy += y;
          ++n;
        }
      }
    }
    EXPECT_GT(n, 0) << "target not in the screenshot";
    // max(n, 1) avoids dividing by zero when nothing matched, and (0, 0) is returned after the
    // failure is recorded.
    return {int(std::lround(sx / std::max(n, 1.0))), int(std::lround(sy / std::max(n, 1.0)))};
  }

  // Screenshot of `monitor`, click at the target's image point; where the probe saw it.
  std::string click_target(int monitor, LineChild& target) {
    Json shot = call("gui_screenshot", {{"monitor_index", monitor}});
    EXPECT_EQ(shot["success"], true) << shot.dump().substr(0, 300);
    auto [ix, iy] = target_in_last_screenshot();
    Json click = call("gui_click", {{"x", ix}, {"y", iy}});
    EXPECT_EQ(click["success"], true) << click.dump();
    // Waits for the probe's next button_press line; "nothing" then fails the sscanf in
    // expect_near.
    return target.until("button_press").value_or("nothing");
  }

  static void expect_near(const std::string& press, int x, int y) {
    int px = -1, py = -1, b = 0;
    // The probe's line reads "button_press x y button", and one pixel of error is allowed on each
    // axis.
    ASSERT_EQ(std::sscanf(press.c_str(), "button_press %d %d %d", &px, &py, &b), 3) << press;
    EXPECT_LE(std::abs(px - x), 1) << press << " for " << x << "," << y;
    EXPECT_LE(std::abs(py - y), 1) << press << " for " << x << "," << y;
  }

  TempDir data_;
  ScopedEnv local_{"LOCALAPPDATA", data_.path().string()};
  base::ManualClock clock_{true};  // the input pause and waits cost no real time
  tools::gui::ScopedClockForTesting clock_scope_{clock_};
  std::unique_ptr<Xvfb> x_;
  tools::ToolGroup group_;
  std::vector<tools::ToolRow> rows_;
};

TEST_F(GuiOnX, PrimaryRightOfALargerMonitorIsListedFirstAndClicksLandOnBoth) {
  serve("3200x1080x24");
  define_monitors(
      {{"LEFT", {0, 0, 1920, 1080}, false, true}, {"RIGHT", {1920, 0, 1280, 1024}, true, false}});
  EXPECT_EQ(call("gui_list_monitors"), Json::parse(R"({"success": true, "monitors": [
      {"index": 1, "left": 1920, "top": 0, "width": 1280, "height": 1024},
      {"index": 2, "left": 0, "top": 0, "width": 1920, "height": 1080}], "primary_index": 1})"));
  // The size reported is that of the primary monitor, RIGHT, not of the whole 3200x1080 screen.
  EXPECT_EQ(call("gui_get_size"), (Json{{"success", true}, {"width", 1280}, {"height", 1024}}));
  ASSERT_EQ(call("gui_session_start", {{"purpose", "dos monitores"}})["success"], true);

  LineChild right(X_PROBE, {"--geometry", "31x31+2500+400", "--color", "ff00ff"});
  ASSERT_TRUE(right.until("ready"));
  // A 31x31 window at +2500+400 has its centre at 2500+15, 400+15 = (2515, 415), inside RIGHT,
  // which is listed as index 1.
  expect_near(click_target(1, right), 2515, 415);

  LineChild left(X_PROBE, {"--geometry", "31x31+500+300", "--color", "ff00ff"});
  ASSERT_TRUE(left.until("ready"));
  // Index 2 is LEFT; the window at +500+300 has its centre at (515, 315).
  expect_near(click_target(2, left), 515, 315);
}

TEST_F(GuiOnX, ClicksLandOnLargeScreensShrunkForTheModel) {
  struct Case {
    const char* screen;
    const char* geometry;
    int cx, cy;
    int image_w;
  };
  for (const auto& c : {Case{"3840x2160x24", "41x41+1500+600", 1520, 620, 2560},
                        Case{"5120x2880x24", "41x41+3001+2001", 3021, 2021, 2560}}) {
    SCOPED_TRACE(c.screen);
    serve(c.screen);
    ASSERT_EQ(call("gui_session_start", {{"purpose", "grande"}})["success"], true);
    LineChild target(X_PROBE, {"--geometry", c.geometry, "--color", "ff00ff"});
    ASSERT_TRUE(target.until("ready"));
    expect_near(click_target(1, target), c.cx, c.cy);
    EXPECT_EQ(gui_session::current()->last_capture()->image_w, c.image_w);
    // Ends this session before the next case's serve() replaces the X server.
    call("gui_session_end");
  }
}

// XQueryKeymap fills 32 bytes, one bit per keycode (256 in all); any set bit means some key is
// held down.
bool any_key_down() {
  Display* dpy = XOpenDisplay(nullptr);
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  XCloseDisplay(dpy);
  for (char k : keys) {
    if (k) return true;
  }
  return false;
}

TEST_F(GuiOnX, TextArrivesExactlyAndAnUnknownKeyLeavesNothingDown) {
  serve("1280x1024x24");
  ASSERT_EQ(call("gui_session_start", {{"purpose", "teclado"}})["success"], true);
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready"));
  const std::string text = "Añadir ñandú €";
  EXPECT_EQ(call("gui_type", {{"text", text}, {"interval", 0}}),
            (Json{{"success", true}, {"typed", 14}}));
  EXPECT_EQ(typed(probe, text.size()), text);

  Json unknown = call("gui_press", {{"keys", "ctrl+shift+teclainventada"}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("teclainventada"), std::string::npos)
      << unknown.dump();
  // The modifiers pressed before the unknown key failed must have been released as well.
  EXPECT_FALSE(any_key_down());

  EXPECT_EQ(call("gui_press", {{"keys", "ctrl+shift+a"}})["success"], true);
  for (const char* k : {"key_release a", "key_release Shift_L", "key_release Control_L"}) {
    EXPECT_EQ(probe.until(k), k);  // in this order; the typing's releases come before
  }
  EXPECT_FALSE(any_key_down());
}

}  // namespace
}  // namespace tavro_agent::testing
