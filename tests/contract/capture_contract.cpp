// Screen capture: what a window paints is what a grab of its place reads, the right way up,
// in the right colours and without a shift, for a part of the screen and for a whole monitor.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "contract/contract_platform.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::contract {
namespace {

using platform::Image;
using platform::PixelFormat;
using platform::Rect;

std::array<int, 3> rgb_at(const Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + img.stride * static_cast<size_t>(y) +
                     img.bytes_per_pixel() * static_cast<size_t>(x);
  if (img.format == PixelFormat::rgb) return {p[0], p[1], p[2]};
  return {p[2], p[1], p[0]};
}

TEST(CaptureContract, PaintedQuadrantsReadBack) {
  if (!kHasPatternWindow) GTEST_SKIP() << "no window of the contract's own on this system";
  constexpr int kLeft = 137, kTop = 91, kHalf = PatternWindow::kSide / 2;
  PatternWindow window(kLeft, kTop);
  auto screen = platform::open_native_screen();
  auto monitors = screen->monitors();
  ASSERT_FALSE(monitors.empty());

  // Points of the window, each quadrant's edges included: a shifted, flipped or
  // channel-swapped grab gets one of them wrong.
  struct Sample {
    int x, y;
    std::array<int, 3> rgb;
  };
  const Sample samples[] = {
      {0, 0, {255, 0, 0}},           {kHalf - 1, kHalf - 1, {255, 0, 0}},
      {kHalf, 0, {0, 255, 0}},       {2 * kHalf - 1, kHalf - 1, {0, 255, 0}},
      {0, kHalf, {0, 0, 255}},       {kHalf - 1, 2 * kHalf - 1, {0, 0, 255}},
      {kHalf, kHalf, {255, 255, 0}}, {2 * kHalf - 1, 2 * kHalf - 1, {255, 255, 0}},
  };
  const Rect window_area{kLeft, kTop, 2 * kHalf, 2 * kHalf};
  for (const Rect& area : {window_area, monitors[0]}) {
    SCOPED_TRACE(testing::Message() << "area " << area.left << "," << area.top << " " << area.width
                                    << "x" << area.height);
    Image img;
    auto matches = [&] {
      for (const Sample& s : samples) {
        if (rgb_at(img, kLeft - area.left + s.x, kTop - area.top + s.y) != s.rgb) return false;
      }
      return true;
    };
    // The window paints on its own time: a grab before that may see the desktop.
    for (int i = 0; i < 50; ++i) {
      screen->grab(area, img);
      ASSERT_EQ(img.width, area.width);
      ASSERT_EQ(img.height, area.height);
      ASSERT_GE(img.stride, img.bytes_per_pixel() * static_cast<size_t>(img.width));
      if (matches()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const Sample& s : samples) {
      EXPECT_EQ(rgb_at(img, kLeft - area.left + s.x, kTop - area.top + s.y), s.rgb)
          << "at " << s.x << "," << s.y << " of the window";
    }
  }
  EXPECT_THROW(screen->grab({0, 0, 0, 10}, *std::make_unique<Image>()), platform::ScreenError);
}

}  // namespace
}  // namespace tavro_agent::contract
