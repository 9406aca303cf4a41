/*
 * Checks InputActions, which turns requested actions into calls on an input device: each test
 * reads the text log a RecordingInput keeps and the sleeps a ManualClock records. The pause after
 * an action and corner abort are process-wide settings, so the fixture sets both in SetUp and
 * restores them in TearDown. The tests cover one pause per action, gradual moves, aborting when
 * the pointer sits in a corner of the primary monitor, key order and release in chords even on
 * failure, name checks made before any press, drags that let go of the button, button names, and
 * the seam that hands tests their device.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/standin/recording_input.h"

namespace tavro_agent::platform {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class InputActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0.15 s is the pause the first test expects as 150 ms.
    set_input_pause(0.15);
    set_corner_abort(true);
  }
  void TearDown() override {
    set_input_pause(0.15);
    set_corner_abort(true);
  }
  RecordingInput dev;
  base::ManualClock clock{true};
  InputActions act{dev, clock};
};

TEST_F(InputActionsTest, EachActionDoesItsDeviceCallsThenPausesOnce) {
  // Two clicks 0.25 s apart give two down/up pairs with one 250 ms sleep between them, then the
  // single 150 ms pause.
  act.click({10, 20}, MouseButton::right, 2, 0.25);
  EXPECT_EQ(dev.calls(), (Calls{"move 10,20", "button right down", "button right up",
                                "button right down", "button right up"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 150ms}));

  dev.clear();
  set_input_pause(0.5);
  act.scroll(-3);
  act.type_text("Hola ñ");
  act.press_key("Enter");
  EXPECT_EQ(dev.calls(), (Calls{"wheel -3", "text Hola ñ", "key enter down", "key enter up"}));
  auto sleeps = clock.sleeps();
  // Each of the three actions ends with one 500 ms pause; key names are lowercased, so "Enter" is
  // sent as "enter".
  EXPECT_EQ(std::vector(sleeps.end() - 3, sleeps.end()),
            (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));

  // Queries are not actions: no pause.
  size_t before = clock.sleeps().size();
  act.position();
  act.screen_size();
  EXPECT_EQ(clock.sleeps().size(), before);
}

TEST_F(InputActionsTest, GradualMoveEndsExactlyOnTarget) {
  dev.set_pointer({0, 100});
  // Moving 301 pixels in 0.5 s takes 30 steps at about 1/60 s: the first lands at x = 10 and the
  // last exactly on 301; sleeps are the 29 gaps between steps plus the final pause.
  act.move_to({301, 100}, 0.5);
  Calls calls = dev.calls();
  ASSERT_EQ(calls.size(), 30u);  // about 1/60 s a step
  EXPECT_EQ(calls.front(), "move 10,100");
  EXPECT_EQ(calls.back(), "move 301,100");
  EXPECT_EQ(clock.sleeps().size(), 29u + 1u);
}

TEST_F(InputActionsTest, CornerOfThePrimaryAbortsBeforeAnythingHappens) {
  struct Case {
    Point origin;
    Point pointer;
    bool aborts;
  };
  // Monitor 1920×1080 at the given origin; its corners run from the origin to origin + size − 1,
  // so 1919 and 1079 count as corners while 1 and 1918 do not.
  const Case cases[] = {
      {{0, 0}, {0, 0}, true},          {{0, 0}, {1919, 0}, true},
      {{0, 0}, {0, 1079}, true},       {{0, 0}, {1919, 1079}, true},
      {{0, 0}, {1, 0}, false},         {{0, 0}, {1918, 1079}, false},
      {{1920, 0}, {1920, 0}, true},    {{1920, 0}, {3839, 1079}, true},
      {{1920, 0}, {0, 0}, false},  // a corner of the other monitor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin.x << " " << c.pointer.x << "," << c.pointer.y);
    dev.clear();
    dev.set_screen({1920, 1080}, c.origin);
    dev.set_pointer(c.pointer);
    if (c.aborts) {
      try {
        act.click({500, 500}, MouseButton::left);
        ADD_FAILURE() << "not aborted";
      } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), kCornerAbortMessage);
      }
      // The abort happens before any device call.
      EXPECT_TRUE(dev.calls().empty());
      set_corner_abort(false);
      act.click({500, 500}, MouseButton::left);
      // With corner abort off, the same click goes through as a move, a button down and a button
      // up.
      EXPECT_EQ(dev.calls().size(), 3u);
      set_corner_abort(true);
    } else {
      act.scroll(1);
      EXPECT_EQ(dev.calls(), Calls{"wheel 1"});
    }
  }
}

TEST_F(InputActionsTest, LettingGoIsNeverRefusedInACorner) {
  dev.set_pointer({0, 0});
  // Letting go of a button or key is allowed in a corner, but pressing one is refused.
  act.release({0, 0}, MouseButton::left);
  act.key_up("shift");
  EXPECT_EQ(dev.calls(), (Calls{"move 0,0", "button left up", "key shift up"}));
  EXPECT_THROW(act.key_down("shift"), InputError);
}

TEST_F(InputActionsTest, ChordPressesInOrderAndReleasesInReverse) {
  // "Control" is accepted as an alias and sent as "ctrl"; keys go down in order and come up in
  // reverse.
  act.chord({"Control", "shift", "c"});
  EXPECT_EQ(dev.calls(), (Calls{"key ctrl down", "key shift down", "key c down", "key c up",
                                "key shift up", "key ctrl up"}));
}

TEST_F(InputActionsTest, ChordReleasesWhatWentDownOnEveryPath) {
  struct Case {
    std::string failing;
    Calls expected;
  };
  // fail_on makes the named call throw, and the log marks it with " (fallo)"; every key that had
  // gone down is released in reverse order.
  const Case cases[] = {
      {"key alt down",
       {"key ctrl down", "key alt down (fallo)", "key ctrl up"}},
      {"key delete down",
       {"key ctrl down", "key alt down", "key delete down (fallo)", "key alt up", "key ctrl up"}},
      // One release failing does not keep the others down.
      {"key alt up",
       {"key ctrl down", "key alt down", "key delete down", "key delete up", "key alt up (fallo)",
        "key ctrl up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    RecordingInput d;
    d.fail_on(c.failing, "roto");
    base::ManualClock ck(true);
    InputActions a(d, ck);
    try {
      a.chord({"ctrl", "alt", "delete"});
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_STREQ(e.what(), "roto");
    }
    EXPECT_EQ(d.calls(), c.expected);
    EXPECT_TRUE(ck.sleeps().empty());  // a failed action has no pause
  }
}

TEST_F(InputActionsTest, NamesAreCheckedBeforeAnythingIsPressed) {
  // An unknown key or an empty chord throws before anything reaches the device.
  EXPECT_THROW(act.chord({"ctrl", "nokey"}), InputError);
  EXPECT_THROW(act.press_key("nokey"), InputError);
  EXPECT_THROW(act.chord({}), InputError);
  EXPECT_TRUE(dev.calls().empty());
}

TEST_F(InputActionsTest, DragAlwaysReleasesTheButton) {
  dev.set_pointer({10, 10});
  // A duration of 0 moves in one step.
  act.drag_to({50, 60}, 0);
  EXPECT_EQ(dev.calls(), (Calls{"button left down", "move 50,60", "button left up"}));

  RecordingInput d;
  d.set_pointer({10, 10});
  d.fail_on("move 50,60");
  base::ManualClock ck(true);
  InputActions a(d, ck);
  // The failed move still releases the middle button before the error propagates.
  EXPECT_THROW(a.drag_to({50, 60}, 0, MouseButton::middle), InputError);
  EXPECT_EQ(d.calls(),
            (Calls{"button middle down", "move 50,60 (fallo)", "button middle up"}));
}

TEST(ParseButton, NamesAndTheirError) {
  // Names are trimmed and matched case-insensitively, and an empty name means left.
  EXPECT_EQ(parse_button(""), MouseButton::left);
  EXPECT_EQ(parse_button(" Left "), MouseButton::left);
  EXPECT_EQ(parse_button("RIGHT"), MouseButton::right);
  EXPECT_EQ(parse_button("middle"), MouseButton::middle);
  try {
    parse_button("back");
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "boton desconocido: back");
  }
}

TEST(InputSeam, OpenInputDeviceUsesTheTestsDevice) {
  RecordingInput shared;
  {
    // While the seam is in scope, open_input_device returns devices that log into `shared` and
    // count each open; fail_open makes the next open throw.
    ScopedInputDeviceForTesting seam(RecordingInput::opener(shared));
    auto a = open_input_device();
    auto b = open_input_device();
    a->move({1, 2});
    b->wheel(1);
    EXPECT_EQ(shared.opens(), 2);
    shared.fail_open("sin entrada");
    EXPECT_THROW(open_input_device(), InputError);
  }
  EXPECT_EQ(shared.calls(), (Calls{"move 1,2", "wheel 1"}));
}

}  // namespace
}  // namespace tavro_agent::platform
