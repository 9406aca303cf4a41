/*
 * Tests capture_png and logical_monitors against a fake screen and a recording input device, both
 * installed through scoped seams for the life of each Desk. The fake screen lists monitors and
 * paints each one in a colour of its own, so the captured pixels reveal which monitor was grabbed.
 * The input device reports the primary size and origin, which the capture uses to size monitor 1.
 * The cases check clamping of the monitor index, image sizes and scale factors, the mapping of
 * image points back to the screen, and that errors from either facility reach the caller.
 */
#include "tavro_agent/tools/gui_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro_agent/image/image.h"
#include "tavro_agent/platform/standin/fake_screen.h"
#include "tavro_agent/platform/standin/recording_input.h"

namespace tavro_agent {
namespace {

using platform::FakeScreen;
using platform::Image;
using platform::Point;
using platform::RecordingInput;
using platform::Rect;
using platform::Size;
using tools::gui::capture_png;

// Each monitor painted in one colour of its own, so a capture shows which one it grabbed.
uint32_t colour_of(const std::vector<Rect>& monitors, int x, int y) {
  // Finds the first monitor containing (x,y), with each monitor's right and bottom edges excluded,
  // and returns 0 outside all of them. Monitor i gets 0x203040 + 0x300000*i; for example, the
  // second one gets 0x503040.
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i];
    if (x >= m.left && x < m.left + m.width && y >= m.top && y < m.top + m.height) {
      return 0x203040 + 0x300000 * static_cast<uint32_t>(i);
    }
  }
  return 0;
}

// Members are built in declaration order, so the fakes exist before the seams that hand them out,
// and the seams are torn down first.
struct Desk {
  FakeScreen screen;
  RecordingInput input;
  platform::ScopedScreenForTesting screen_seam{FakeScreen::opener(screen)};
  platform::ScopedInputDeviceForTesting input_seam{RecordingInput::opener(input)};

  Desk(std::vector<Rect> monitors, Size primary, Point origin = {}) {
    screen.set_monitors(monitors);
    // The lambda copies the monitor list, so the painter stays valid however long the screen keeps
    // it.
    screen.set_painter([monitors](int x, int y) { return colour_of(monitors, x, y); });
    input.set_screen(primary, origin);
  }
};

// Packs the rgb pixel as 0xRRGGBB so it can be compared with colour_of.
uint32_t rgb_at(const Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + img.stride * y + 3 * x;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

TEST(CapturePng, ClampsTheMonitorIndex) {
  const std::vector<Rect> monitors = {{0, 0, 320, 200}, {320, 0, 200, 160}, {-240, 40, 240, 100}};
  Desk desk(monitors, {320, 200});
  // Pairs of (index asked, 1-based monitor expected): 0 and negative indexes become 1, and
  // anything above 3 becomes 3.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, 1}, {-4, 1}, {4, 3}, {99, 3}};
  for (auto [asked, got] : cases) {
    auto shot = capture_png(asked);
    const Rect& m = monitors[got - 1];
    EXPECT_EQ(shot.capture.monitor_index, got) << asked;
    EXPECT_EQ(desk.screen.grabs().back(), m) << asked;
    EXPECT_EQ(shot.capture.offset_x, m.left) << asked;
    EXPECT_EQ(shot.capture.offset_y, m.top) << asked;
    EXPECT_EQ(shot.capture.image_w, m.width) << asked;
    // The centre pixel must carry the grabbed monitor's colour.
    EXPECT_EQ(rgb_at(shot.rgb, m.width / 2, m.height / 2), colour_of(monitors, m.left, m.top));
  }
  // Seven cases give seven opens: capture_png opens the screen anew on each call.
  EXPECT_EQ(desk.screen.opens(), 7);  // its own screen on every call
}

TEST(CapturePng, SizesAndScalesOfTheKnownDisplays) {
  struct Case {
    const char* what;
    std::vector<Rect> monitors;
    int scale_of_monitor_1;
    Size input;
    Point origin;
    int index;
    tools::gui_session::Capture want;
    Point image_point, screen_point;  // how the capture maps a point the model gives
  } cases[] = {
      {"4K at 100%",
       {{0, 0, 3840, 2160}},
       1,
       {3840, 2160},
       {},
       1,
       {1, 0, 0, 3840, 2160, 2560, 1440, 3840, 2160},
       {1000, 500},
       {1500, 750}},
      {"5K at 100%",
       {{0, 0, 5120, 2880}},
       1,
       {5120, 2880},
       {},
       1,
       {1, 0, 0, 5120, 2880, 2560, 1440, 5120, 2880},
       {1000, 500},
       {2000, 1000}},
      {"cap keeps the floor of the height",
       {{0, 0, 3000, 1001}},
       1,
       {3000, 1001},
       {},
       1,
       {1, 0, 0, 3000, 1001, 2560, 854, 3000, 1001},
       {2559, 853},
       {2998, 999}},
      {"Retina monitor 1",
       {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}},
       2,
       {1440, 900},
       {},
       1,
       {1, 0, 0, 1440, 900, 1440, 900, 2880, 1800},
       {700, 450},
       {700, 450}},
      {"plain monitor 2 beside it",
       {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}},
       2,
       {1440, 900},
       {},
       2,
       {2, 1440, 0, 1920, 1080, 1920, 1080, 1920, 1080},
       {10, 10},
       {1450, 10}},
      {"primary right of the origin",
       {{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}},
       1,
       {1280, 1024},
       {1920, 0},
       1,
       {1, 1920, 0, 1280, 1024, 1280, 1024, 1280, 1024},
       {80, 100},
       {2000, 100}},
      {"monitor left of the primary",
       {{0, 0, 1280, 720}, {-1920, 0, 1920, 1080}},
       1,
       {1280, 720},
       {},
       2,
       {2, -1920, 0, 1920, 1080, 1920, 1080, 1920, 1080},
       {10, 10},
       {-1910, 10}},
      // An input facility that works in scaled units: monitor 1 is brought to its size.
      {"input in scaled units",
       {{0, 0, 1600, 1000}},
       1,
       {1280, 800},
       {},
       1,
       {1, 0, 0, 1280, 800, 1280, 800, 1600, 1000},
       {640, 400},
       {640, 400}},
  };
  for (const auto& c : cases) {
    Desk desk(c.monitors, c.input, c.origin);
    // Index 0 here is monitor 1; only its scale is set.
    desk.screen.set_monitor_scale(0, c.scale_of_monitor_1);
    auto shot = capture_png(c.index);
    const auto& got = shot.capture;
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(shot.rgb.width, c.want.image_w) << c.what;
    EXPECT_EQ(shot.rgb.height, c.want.image_h) << c.what;
    // An image point maps to the screen as offset plus coordinate times scale, truncated to an
    // integer. In the 4K case the factor is 3840/2560 = 1.5, so 1000 becomes 1500. In the
    // 3000x1001 case, 2559 times 3000/2560 is about 2998.8, which truncates to 2998.
    EXPECT_EQ(static_cast<int>(got.offset_x + c.image_point.x * got.scale_x()), c.screen_point.x)
        << c.what;
    EXPECT_EQ(static_cast<int>(got.offset_y + c.image_point.y * got.scale_y()), c.screen_point.y)
        << c.what;
    // The image is the grabbed monitor's, edge to edge.
    const Rect& m = c.monitors[c.index - 1];
    // Both corner pixels carry the grabbed monitor's colour, so the image spans exactly that
    // monitor.
    uint32_t want = colour_of(c.monitors, m.left, m.top);
    EXPECT_EQ(rgb_at(shot.rgb, 0, 0), want) << c.what;
    EXPECT_EQ(rgb_at(shot.rgb, shot.rgb.width - 1, shot.rgb.height - 1), want) << c.what;
    // What the model gets is the same picture.
    EXPECT_TRUE(image::decode_png(shot.png).same_pixels(shot.rgb)) << c.what;
  }
}

TEST(CapturePng, FailuresOfEitherFacilityReachTheCaller) {
  Desk desk({{0, 0, 64, 48}}, {64, 48});
  // The first grab fails, and its message must reach the caller unchanged inside a ScreenError.
  desk.screen.fail_grabs(1, "captura rechazada");
  try {
    capture_png();
    ADD_FAILURE() << "no error";
  } catch (const platform::ScreenError& e) {
    EXPECT_STREQ(e.what(), "captura rechazada");
  }
  // A failing monitor listing and an empty monitor list each raise ScreenError.
  desk.screen.fail_monitors("sin pantalla");
  EXPECT_THROW(capture_png(), platform::ScreenError);
  desk.screen.fail_monitors(std::nullopt);
  desk.screen.set_monitors({});
  EXPECT_THROW(capture_png(), platform::ScreenError);
  desk.screen.set_monitors({{0, 0, 64, 48}});
  // Failing to open the input device raises InputError. Once that is cleared, the capture works
  // again on the 64-wide monitor.
  desk.input.fail_open("sin XTest");
  EXPECT_THROW(capture_png(), platform::InputError);
  desk.input.fail_open(std::nullopt);
  EXPECT_EQ(capture_png().capture.image_w, 64);
}

TEST(LogicalMonitors, MonitorOneTakesTheInputSize) {
  Desk desk({{1920, 0, 2560, 1440}, {0, 0, 1920, 1080}}, {1280, 720}, {1920, 0});
  // Monitor 1 keeps its position but takes the input size of 1280x720; the other monitor is
  // unchanged.
  EXPECT_EQ(tools::gui::logical_monitors(),
            (std::vector<Rect>{{1920, 0, 1280, 720}, {0, 0, 1920, 1080}}));
  // An input size that cannot be known (zero) leaves the listed one.
  desk.input.set_screen({0, 0});
  EXPECT_EQ(tools::gui::logical_monitors(),
            (std::vector<Rect>{{1920, 0, 2560, 1440}, {0, 0, 1920, 1080}}));
}

}  // namespace
}  // namespace tavro_agent
