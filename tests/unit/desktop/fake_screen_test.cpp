#include <gtest/gtest.h>

#include "tavro_agent/platform/native_desktop.h"
#include "tavro_agent/platform/screen.h"
#include "tavro_agent/platform/standin/fake_screen.h"

namespace tavro_agent::platform {
namespace {

TEST(FakeScreen, PaintsTheAreaInDevicePixelsAndFailsOnDemand) {
  FakeScreen fake;
  fake.set_monitors({{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}});
  fake.set_painter([](int x, int y) { return x >= 1920 ? 0x112233u : uint32_t(y); });
  fake.set_scale(2);
  ScopedScreenForTesting seam(FakeScreen::opener(fake));
  auto screen = open_screen();
  EXPECT_EQ(screen->monitors().front(), (Rect{1920, 0, 1280, 1024}));
  Image img;
  screen->grab({1910, 5, 20, 4}, img);
  EXPECT_EQ(img.width, 40);
  EXPECT_EQ(img.height, 8);
  EXPECT_EQ(img.format, PixelFormat::bgrx);
  EXPECT_EQ(img.data[0], 5);                        // (1910, 5): y as blue
  EXPECT_EQ(img.data[4 * 20], 0x33);                // (1920, 5): the other monitor
  EXPECT_EQ(img.data[img.stride * 2], 6);           // device row 2 is listed row 6
  fake.fail_grabs(1, "perdida");
  EXPECT_THROW(screen->grab({0, 0, 4, 4}, img), ScreenError);
  screen->grab({0, 0, 4, 4}, img);
  EXPECT_EQ(fake.grabs().size(), 3u);
  fake.fail_open("sin pantalla");
  EXPECT_THROW(open_screen(), ScreenError);
  EXPECT_EQ(fake.opens(), 1);
}

// The order every system's monitor list gets, whatever order the system gives.
TEST(Monitors, PrimaryFirstThenTheSystemsOrder) {
  const Rect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 1024}, c{-1280, 0, 1280, 720};
  struct Case {
    std::vector<ListedMonitor> listed;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {{{a, false}, {b, true}, {c, false}}, {b, a, c}},
      {{{a, false}, {b, false}, {c, true}}, {c, a, b}},
      {{{a, true}, {b, false}}, {a, b}},
      {{{a, false}, {b, false}}, {a, b}},                        // none marked: as listed
      {{{a, false}, {b, true}, {c, true}}, {b, a, c}},           // two marked: the first wins
      {{{{0, 0, 0, 0}, true}, {a, false}, {b, false}}, {a, b}},  // an empty area is no monitor
  };
  for (const auto& k : cases) EXPECT_EQ(primary_first(k.listed), k.expected);
}

}  // namespace
}  // namespace tavro_agent::platform
