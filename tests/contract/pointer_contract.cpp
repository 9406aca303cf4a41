// The pointer: where it is moved is where it is read back, across the whole screen, and a
// press and release there reach the window under it at that point.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "contract/contract_platform.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::contract {
namespace {

using platform::MouseButton;
using platform::Point;

TEST(PointerContract, MovesThereAndClicksReachTheWindow) {
  if (!kHasPatternWindow) GTEST_SKIP() << "no window of the contract's own on this system";
  constexpr int kLeft = 211, kTop = 157;
  PatternWindow window(kLeft, kTop);
  auto input = platform::open_native_input_device();
  const platform::Size size = input->screen_size();
  ASSERT_GT(size.width, 0);
  ASSERT_GT(size.height, 0);
  // The corners and odd points: scaling to the system's absolute range must land on the pixel.
  const Point points[] = {
      {0, 0},     {size.width - 1, size.height - 1},    {size.width - 1, 0}, {1, size.height - 1},
      {333, 251}, {size.width / 2 + 1, size.height / 3}};
  for (const Point& p : points) {
    input->move(p);
    Point got = input->pointer();
    for (int i = 0; i < 20 && !(got == p); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = input->pointer();
    }
    EXPECT_EQ(got, p) << "moved to " << p.x << "," << p.y << ", read " << got.x << "," << got.y;
  }
  input->move({kLeft + 37, kTop + 149});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  input->button(MouseButton::left, true);
  input->button(MouseButton::left, false);
  EXPECT_EQ(window.clicked(), std::make_pair(37, 149));
}

}  // namespace
}  // namespace tavro_agent::contract
