#pragma once
/// The Windows input unit's records, built without the Windows headers so that they are
/// tested on every system: each record is one INPUT of SendInput. Flag values are those of
/// WinUser.h.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/screen.h"

namespace tavro_agent::platform::win {

inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;
inline constexpr int kWheelDelta = 120;
inline constexpr uint16_t kVkReturn = 0x0D;
inline constexpr uint16_t kVkTab = 0x09;

struct InputRecord {
  enum class Kind { mouse, keyboard };
  Kind kind = Kind::mouse;
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t mouse_data = 0;
  uint32_t flags = 0;
  uint16_t vk = 0;
  uint16_t scan = 0;
  bool operator==(const InputRecord&) const = default;
};

/// The absolute coordinate (0..65535) that SendInput turns back into exactly pixel `p` of a
/// span of `size` pixels starting at `start`: Windows takes pixel = abs × size / 65536 rounded
/// down, so abs is that division rounded up. `p` outside the span is clamped into it.
int32_t absolute_coordinate(int p, int start, int size);

/// One absolute move onto `to` over the whole virtual desktop (all monitors).
InputRecord move_record(Point to, const Rect& virtual_desktop);
InputRecord button_record(MouseButton b, bool down);
/// Wheel notches, positive up; at most `kMaxWheelNotches` in one record's worth each way.
InputRecord wheel_record(int steps);
inline constexpr int kMaxWheelNotches = 1000;

/// A key by its virtual key: the table's, or else `layout_vk` (what the keyboard layout gives
/// for the key's character, 0 when none), or else the character as a Unicode key event.
/// Throws InputError for a key with none of them.
std::vector<InputRecord> key_records(const Key& key, bool down, uint16_t layout_vk = 0);

/// Text as Unicode key events (a press and a release per UTF-16 unit, surrogate pairs as two
/// units); line ends and tabs as their keys, which applications take where a Unicode
/// newline is dropped. Invalid UTF-8 is replaced.
std::vector<InputRecord> text_records(std::string_view utf8);

}  // namespace tavro_agent::platform::win
