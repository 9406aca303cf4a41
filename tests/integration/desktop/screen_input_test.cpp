// The X11 screen and input units on a private Xvfb, checked through the X probe's own view.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/screen.h"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include "support/x_monitors.h"

#include <X11/keysym.h>

namespace tavro_agent::platform {
namespace {

using testing::LineChild;
using testing::Monitor;
using testing::define_monitors;
using testing::Xvfb;
using namespace std::chrono_literals;

// The server lists its primary first itself (the ordering of the unit is checked on other
// lists by the unit tests); here the primary is defined second, and is or is not at the origin.
TEST(X11Screen, MonitorsComePrimaryFirstAndTheInputSharesThePrimary) {
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    std::vector<Rect> expected;
  };
  const Rect left{0, 0, 1920, 1080}, right{1920, 0, 1280, 1024};
  const Case cases[] = {
      {"primary defined second, not at the origin",
       {{"LEFT", left, false, true}, {"RIGHT", right, true, false}},
       {right, left}},
      {"primary defined second, at the origin",
       {{"RIGHT", right, false, true}, {"LEFT", left, true, false}},
       {left, right}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Xvfb x("3200x1080x24");
    define_monitors(c.monitors);
    auto screen = open_screen();
    EXPECT_EQ(screen->monitors(), c.expected);
    // The input facility's screen is the same primary: its size and its corner.
    auto input = open_input_device();
    EXPECT_EQ(input->screen_size(), (Size{c.expected[0].width, c.expected[0].height}));
    EXPECT_EQ(input->primary_origin(), (Point{c.expected[0].left, c.expected[0].top}));
    // The corner abort watches that monitor's corners.
    base::ManualClock clock(true);
    InputActions act(*input, clock);
    act.move_to({c.expected[0].left, c.expected[0].top});
    EXPECT_THROW(act.scroll(1), InputError);
    act.release({5, 5}, MouseButton::left);
    act.scroll(1);
  }
}

uint32_t rgb_at(const Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + img.stride * y + 4 * x;
  return p[2] << 16 | p[1] << 8 | p[0];
}

// Grabs through shared memory, and through XGetImage on a server without MIT-SHM.
TEST(X11Screen, GrabShowsTheProbesColoursInPlace) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    Xvfb x("1920x1080x24", shm ? std::vector<std::string>{}
                               : std::vector<std::string>{"-extension", "MIT-SHM"});
    LineChild probe(X_PROBE, {});
    ASSERT_TRUE(probe.until("ready"));
    auto screen = open_screen();
    Image img;
    screen->grab(screen->monitors().front(), img);
    ASSERT_EQ(img.width, 1920);
    ASSERT_EQ(img.height, 1080);
    EXPECT_EQ(img.format, PixelFormat::bgrx);
    EXPECT_EQ(rgb_at(img, 0, 0), 0xFF0000u);
    EXPECT_EQ(rgb_at(img, 1919, 0), 0x00FF00u);
    EXPECT_EQ(rgb_at(img, 0, 1079), 0x0000FFu);
    EXPECT_EQ(rgb_at(img, 1919, 1079), 0xFFFF00u);
    // An area across the middle, grabbed twice into the same buffer and at another size.
    for (int round = 0; round < 2; ++round) {
      screen->grab({950, 530, 20, 20}, img);
      ASSERT_EQ(img.width, 20);
      EXPECT_EQ(rgb_at(img, 9, 9), 0xFF0000u);    // (959, 539)
      EXPECT_EQ(rgb_at(img, 10, 9), 0x00FF00u);   // (960, 539)
      EXPECT_EQ(rgb_at(img, 9, 10), 0x0000FFu);   // (959, 540)
      EXPECT_EQ(rgb_at(img, 10, 10), 0xFFFF00u);  // (960, 540)
      screen->grab({0, 0, 64, 32}, img);
      EXPECT_EQ(img.width, 64);
    }
    // A second probe of one colour at a given place, over the first.
    LineChild patch(X_PROBE, {"--geometry", "100x50+10+20", "--color", "123456"});
    ASSERT_TRUE(patch.until("ready"));
    screen->grab({0, 0, 200, 100}, img);
    EXPECT_EQ(rgb_at(img, 9, 19), 0xFF0000u);
    EXPECT_EQ(rgb_at(img, 10, 20), 0x123456u);
    EXPECT_EQ(rgb_at(img, 109, 69), 0x123456u);
    EXPECT_EQ(rgb_at(img, 110, 70), 0xFF0000u);
    EXPECT_THROW(screen->grab({1900, 0, 40, 10}, img), ScreenError);
    EXPECT_THROW(screen->grab({0, 0, 0, 10}, img), ScreenError);
  }
}

// The server's damage reports tell an unchanged screen from one drawn on since the grab.
TEST(X11Screen, KnowsWhenNothingWasDrawnSinceTheGrab) {
  Xvfb x;
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready"));
  auto screen = open_screen();
  const Rect all = screen->monitors().front();
  Image img;
  EXPECT_FALSE(screen->unchanged_since_grab(all)) << "nothing grabbed yet";
  screen->grab(all, img);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(screen->unchanged_since_grab(all));
  EXPECT_FALSE(screen->unchanged_since_grab({0, 0, 10, 10})) << "another area was never grabbed";

  LineChild patch(X_PROBE, {"--geometry", "10x10+5+5", "--color", "123456"});
  ASSERT_TRUE(patch.until("ready"));
  bool drawn = false;
  for (int i = 0; i < 50 && !drawn; ++i) {
    drawn = !screen->unchanged_since_grab(all);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(drawn) << "a window drawn after the grab";
  screen->grab(all, img);
  EXPECT_EQ(rgb_at(img, 5, 5), 0x123456u);
  EXPECT_TRUE(screen->unchanged_since_grab(all));
}

TEST(X11Input, PointerAndButtonsLandWhereTheProbeSeesThem) {
  Xvfb x;
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready"));
  auto dev = open_input_device();
  base::ManualClock clock(true);
  InputActions act(*dev, clock);
  struct Case {
    Point at;
    MouseButton button;
    const char* number;
  };
  for (const Case& c : {Case{{123, 456}, MouseButton::left, "1"},
                        Case{{1919, 1}, MouseButton::right, "3"},
                        Case{{960, 540}, MouseButton::middle, "2"}}) {
    act.click(c.at, c.button);
    std::string where = std::to_string(c.at.x) + " " + std::to_string(c.at.y) + " ";
    EXPECT_EQ(probe.until("button_press"), "button_press " + where + c.number);
    EXPECT_EQ(probe.until("button_release"), "button_release " + where + c.number);
    EXPECT_EQ(dev->pointer(), c.at);
  }
  act.scroll(2);
  EXPECT_EQ(probe.until("button_press"), "button_press 960 540 4");
  EXPECT_EQ(probe.until("button_press"), "button_press 960 540 4");
  act.scroll(-1);
  EXPECT_EQ(probe.until("button_press"), "button_press 960 540 5");
}

TEST(X11Input, TextArrivesWhateverTheLayoutLacks) {
  Xvfb x;
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready"));
  auto dev = open_input_device();
  base::ManualClock clock(true);
  InputActions act(*dev, clock);
  const std::string text = "Hola ñ €";
  act.type_text(text);
  EXPECT_EQ(typed(probe, text.size()), text);
  // Keys by name, a character the layout lacks among them.
  act.press_key("ñ");
  act.press_key("A");
  act.press_key("€");
  EXPECT_EQ(typed(probe, std::string("ña€").size()), "ña€");
}

// Keycodes of the server's keyboard and the keysyms on each (its own connection).
std::vector<std::vector<KeySym>> keymap() {
  std::vector<std::vector<KeySym>> out(256);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  for (int code = min; map && code <= max; ++code) {
    for (int i = 0; i < per; ++i) {
      KeySym s = map[(code - min) * per + i];
      if (s != NoSymbol) out[code].push_back(s);
    }
  }
  if (map) XFree(map);
  XCloseDisplay(dpy);
  return out;
}

// A client that handles its events only every 100 ms looks each key up long after it was
// sent; text full of characters a US layout lacks, more of them than there are spare
// keycodes, must still reach it exactly, every time. Once the device is gone the keycodes it
// borrowed have no keysym again.
TEST(X11Input, TextTheLayoutLacksReachesABusyClientExactly) {
  Xvfb x;
  LineChild probe(X_PROBE, {"--busy", "100"});
  ASSERT_TRUE(probe.until("ready"));
  const auto before = keymap();
  const std::string text = "ñandú €… ¿Qué? ĳ 日本 😀 ßçø ŁĐ Añadir ñandú €\n";
  {
    auto dev = open_input_device();
    base::ManualClock clock(true);
    InputActions act(*dev, clock);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (round == 2) {
        act.type_text(text);  // all in one call
      } else {
        act.type_text_each(text, 0, [] {});  // one call a character, as the GUI tools type
      }
      EXPECT_EQ(typed(probe, text.size() - 1), text.substr(0, text.size() - 1));
      EXPECT_EQ(probe.until("key_press Return"), "key_press Return ");
    }
    // The borrowed keycodes still hold their keysyms after the text.
    const auto during = keymap();
    int borrowed = 0;
    for (size_t code = 0; code < before.size(); ++code) {
      if (before[code].empty() && !during[code].empty()) ++borrowed;
    }
    EXPECT_GT(borrowed, 0);
  }
  EXPECT_EQ(keymap(), before);
}

// A spare keycode another program maps meanwhile is its own: the next character goes
// elsewhere, and the device leaves that keycode as the other program set it.
TEST(X11Input, ASpareKeycodeAnotherProgramTookIsLeftToIt) {
  Xvfb x;
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready"));
  auto before = keymap();
  {
    auto dev = open_input_device();
    base::ManualClock clock(true);
    InputActions act(*dev, clock);
    act.type_text("ñ");
    ASSERT_EQ(typed(probe, 2), "ñ");
    auto during = keymap();
    int taken = 0;
    for (size_t code = 0; code < before.size() && !taken; ++code) {
      if (before[code].empty() && !during[code].empty()) taken = static_cast<int>(code);
    }
    ASSERT_NE(taken, 0);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    KeySym x_sym = XK_x;
    XChangeKeyboardMapping(other, static_cast<KeyCode>(taken), 1, &x_sym, 1);
    XSync(other, False);
    XCloseDisplay(other);
    before[taken] = keymap()[taken];
    act.type_text("ñx€");
    EXPECT_EQ(typed(probe, std::string("ñx€").size()), "ñx€");
  }
  EXPECT_EQ(keymap(), before);
}

TEST(X11Input, ChordArrivesInOrderAndReleasesInReverse) {
  Xvfb x;
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready"));
  auto dev = open_input_device();
  base::ManualClock clock(true);
  InputActions act(*dev, clock);
  act.chord({"ctrl", "c"});
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    auto l = probe.until("key_");
    ASSERT_TRUE(l);
    keys.push_back(*l);
  }
  EXPECT_EQ(keys[0], "key_press Control_L ");
  EXPECT_EQ(keys[1].substr(0, 12), "key_press c ");  // the text of Ctrl+C is a control char
  EXPECT_EQ(keys[2], "key_release c");
  EXPECT_EQ(keys[3], "key_release Control_L");
}

TEST(X11Units, LosingTheServerFailsTheCallAndTheNextUseReopens) {
  auto server = std::make_unique<Xvfb>();
  auto screen = open_screen();
  auto dev = open_input_device();
  Image img;
  screen->grab({0, 0, 8, 8}, img);
  dev->move({5, 5});
  server->kill();
  EXPECT_THROW(screen->grab({0, 0, 8, 8}, img), ScreenError);
  EXPECT_THROW(screen->monitors(), ScreenError);
  EXPECT_THROW(dev->move({6, 6}), InputError);
  EXPECT_THROW(dev->pointer(), InputError);
  // No server at all: opening fails with an error, not an exit.
  EXPECT_THROW(open_screen(), ScreenError);
  EXPECT_THROW(open_input_device(), InputError);
  // A server again (another display number): the same instances work again.
  server = std::make_unique<Xvfb>("1280x1024x24");
  EXPECT_EQ(screen->monitors(), (std::vector<Rect>{{0, 0, 1280, 1024}}));
  screen->grab({0, 0, 8, 8}, img);
  dev->move({7, 7});
  EXPECT_EQ(dev->pointer(), (Point{7, 7}));
}

}  // namespace
}  // namespace tavro_agent::platform
