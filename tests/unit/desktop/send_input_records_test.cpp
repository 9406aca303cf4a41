#include <gtest/gtest.h>

#include "tavro_agent/platform/keys.h"
#include "tavro_agent/platform/send_input_records.h"

namespace tavro_agent::platform::win {
namespace {

// What Windows does with an absolute coordinate: pixel = start + abs × size / 65536, down.
int landed(int32_t abs, int start, int size) {
  return start + static_cast<int>((int64_t{abs} * size) >> 16);
}

TEST(SendInputRecords, AbsoluteCoordinatesLandOnTheExactPixel) {
  struct Span {
    int start;
    int size;
  };
  for (Span s : {Span{0, 1920}, Span{0, 3840}, Span{-1920, 5760}, Span{0, 1366}, Span{0, 2561},
                 Span{-1280, 1280}, Span{0, 1}}) {
    SCOPED_TRACE(::testing::Message() << s.start << " " << s.size);
    for (int p = s.start; p < s.start + s.size; ++p) {
      int32_t abs = absolute_coordinate(p, s.start, s.size);
      ASSERT_GE(abs, 0);
      ASSERT_LE(abs, 65535);
      ASSERT_EQ(landed(abs, s.start, s.size), p) << p;
    }
    // Outside the desktop: clamped onto its edge pixels.
    EXPECT_EQ(landed(absolute_coordinate(s.start - 50, s.start, s.size), s.start, s.size), s.start);
    EXPECT_EQ(landed(absolute_coordinate(s.start + s.size + 9, s.start, s.size), s.start, s.size),
              s.start + s.size - 1);
  }
}

TEST(SendInputRecords, MoveButtonAndWheel) {
  // Two 1920 × 1080 monitors, the second right of the primary: its centre.
  InputRecord m = move_record({2880, 540}, {0, 0, 3840, 1080});
  EXPECT_EQ(m.flags, kMouseMove | kMouseAbsolute | kMouseVirtualDesk);
  EXPECT_EQ(landed(m.dx, 0, 3840), 2880);
  EXPECT_EQ(landed(m.dy, 0, 1080), 540);
  EXPECT_EQ(button_record(MouseButton::right, true).flags, kMouseRightDown);
  EXPECT_EQ(button_record(MouseButton::middle, false).flags, kMouseMiddleUp);
  EXPECT_EQ(wheel_record(-3).mouse_data, -360);
  EXPECT_EQ(wheel_record(1 << 30).mouse_data, kMaxWheelNotches * kWheelDelta);
}

TEST(SendInputRecords, KeysByVirtualKeyOrAsUnicode) {
  auto one = [](const char* name, bool down, uint16_t layout_vk = 0) {
    auto r = key_records(key_named(name), down, layout_vk);
    EXPECT_EQ(r.size(), 1u) << name;
    return r.at(0);
  };
  InputRecord left = one("left", false);
  EXPECT_EQ(left.vk, 0x25);
  EXPECT_EQ(left.flags, kKeyExtended | kKeyUp);
  EXPECT_EQ(one("ctrl", true).flags, 0u);
  EXPECT_EQ(one("-", true, 0xBD).vk, 0xBD);  // the layout's key for the character
  InputRecord n = one("ñ", true);
  EXPECT_EQ(n.flags, kKeyUnicode);
  EXPECT_EQ(n.scan, 0xF1);
  EXPECT_EQ(n.vk, 0);
  auto smile = key_records(key_named("😀"), false);
  ASSERT_EQ(smile.size(), 2u);
  EXPECT_EQ(smile[0].scan, 0xD83D);
  EXPECT_EQ(smile[1].scan, 0xDE00);
  EXPECT_EQ(smile[1].flags, kKeyUnicode | kKeyUp);
}

TEST(SendInputRecords, TextAsUnicodeWithLineEndsAsKeys) {
  auto r = text_records("a\r\nb😀");
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0].scan, u'a');
  EXPECT_EQ(r[0].flags, kKeyUnicode);
  EXPECT_EQ(r[1].flags, kKeyUnicode | kKeyUp);
  EXPECT_EQ(r[2].vk, kVkReturn);
  EXPECT_EQ(r[3].flags, kKeyUp);
  EXPECT_EQ(r[4].scan, u'b');
  EXPECT_EQ(r[6].scan, 0xD83D);
  EXPECT_EQ(r[8].scan, 0xDE00);
  EXPECT_EQ(r[9].flags, kKeyUnicode | kKeyUp);
}

}  // namespace
}  // namespace tavro_agent::platform::win
