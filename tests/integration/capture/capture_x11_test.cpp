// The capture on a real X server: which monitor it shows, at which size, and where a window
// of known colour lands in the image.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/xvfb.h"
#include "tavro_agent/image/image.h"
#include "tavro_agent/tools/gui_capture.h"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include "support/x_monitors.h"

namespace tavro_agent {
namespace {

using platform::Rect;
using testing::LineChild;
using testing::Monitor;
using testing::Xvfb;
using tools::gui::capture_png;

uint32_t rgb_at(const platform::Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + img.stride * y + 3 * x;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// A patch of 0x123456 at `at` (screen coordinates) over the probe's four quadrants, started
// once the quadrants are up so that it lies above them.
struct Patch {
  LineChild quadrants{X_PROBE, {}};
  std::optional<LineChild> patch;
  bool ready = false;
  explicit Patch(const Rect& at) {
    if (!quadrants.until("ready")) return;
    patch.emplace(X_PROBE, std::vector<std::string>{
                               "--geometry",
                               std::to_string(at.width) + "x" + std::to_string(at.height) + "+" +
                                   std::to_string(at.left) + "+" + std::to_string(at.top),
                               "--color", "123456"});
    ready = patch->until("ready").has_value();
  }
};

TEST(CaptureOnX11, LargeScreensComeAt2560AndTheImageMapsBackOntoThem) {
  struct Case {
    const char* screen;
    int image_w, image_h;
  } cases[] = {
      {"3840x2160x24", 2560, 1440},
      // A new server of the same size: the grab's segment from the last one is attached to it.
      {"3840x2160x24", 2560, 1440},
      {"5120x2880x24", 2560, 1440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    Xvfb x(c.screen);
    const Rect at{1500, 900, 300, 150};
    Patch probe(at);
    ASSERT_TRUE(probe.ready);
    auto shot = capture_png(1);
    ASSERT_EQ(shot.rgb.width, c.image_w);
    ASSERT_EQ(shot.rgb.height, c.image_h);
    EXPECT_EQ(image::decode_png(shot.png).same_pixels(shot.rgb), true);
    const auto& cap = shot.capture;
    // The patch's inside, as the model would point at it, and back to the screen.
    const int ix = static_cast<int>((at.left + at.width / 2) / cap.scale_x());
    const int iy = static_cast<int>((at.top + at.height / 2) / cap.scale_y());
    EXPECT_EQ(rgb_at(shot.rgb, ix, iy), 0x123456u);
    const int sx = static_cast<int>(cap.offset_x + ix * cap.scale_x());
    const int sy = static_cast<int>(cap.offset_y + iy * cap.scale_y());
    EXPECT_NEAR(sx, at.left + at.width / 2, 2);
    EXPECT_NEAR(sy, at.top + at.height / 2, 2);
    // The screen's far corner is the probe's yellow quadrant.
    EXPECT_EQ(rgb_at(shot.rgb, c.image_w - 1, c.image_h - 1), 0xFFFF00u);
  }
}

TEST(CaptureOnX11, PrimaryAwayFromTheOriginIsMonitorOne) {
  Xvfb x("3200x1080x24");
  const Rect left{0, 0, 1920, 1080}, right{1920, 0, 1280, 1024};
  testing::define_monitors({{"LEFT", left, false, true}, {"RIGHT", right, true, false}});
  Patch probe({2000, 100, 100, 50});
  ASSERT_TRUE(probe.ready);
  EXPECT_EQ(tools::gui::logical_monitors(), (std::vector<Rect>{right, left}));

  auto one = capture_png(1);
  EXPECT_EQ(one.capture,
            (tools::gui_session::Capture{1, 1920, 0, 1280, 1024, 1280, 1024, 1280, 1024}));
  EXPECT_EQ(rgb_at(one.rgb, 80, 100), 0x123456u);  // screen (2000, 100)
  EXPECT_NE(rgb_at(one.rgb, 79, 99), 0x123456u);
  EXPECT_EQ(rgb_at(one.rgb, 179, 149), 0x123456u);
  EXPECT_NE(rgb_at(one.rgb, 180, 150), 0x123456u);

  // Once the memory kept between captures is given back (a session ended), the next capture
  // makes it afresh.
  tools::gui::release_capture_memory();
  EXPECT_EQ(rgb_at(capture_png(1).rgb, 80, 100), 0x123456u);

  auto two = capture_png(5);  // beyond the last: the last
  EXPECT_EQ(two.capture.monitor_index, 2);
  EXPECT_EQ(two.capture.offset_x, 0);
  EXPECT_EQ(two.rgb.width, 1920);
  EXPECT_EQ(rgb_at(two.rgb, 0, 0), 0xFF0000u);  // the probe's top-left quadrant
}

}  // namespace
}  // namespace tavro_agent
