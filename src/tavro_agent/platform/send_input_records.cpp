#include "tavro_agent/platform/send_input_records.h"

#include <algorithm>

#include "tavro_agent/base/text.h"

namespace tavro_agent::platform::win {

int32_t absolute_coordinate(int p, int start, int size) {
  if (size <= 1) return 0;
  int64_t offset = std::clamp<int64_t>(int64_t{p} - start, 0, size - 1);
  return static_cast<int32_t>((offset * 65536 + size - 1) / size);
}

InputRecord move_record(Point to, const Rect& vd) {
  InputRecord r;
  r.dx = absolute_coordinate(to.x, vd.left, vd.width);
  r.dy = absolute_coordinate(to.y, vd.top, vd.height);
  r.flags = kMouseMove | kMouseAbsolute | kMouseVirtualDesk;
  return r;
}

InputRecord button_record(MouseButton b, bool down) {
  InputRecord r;
  switch (b) {
    case MouseButton::left: r.flags = down ? kMouseLeftDown : kMouseLeftUp; break;
    case MouseButton::right: r.flags = down ? kMouseRightDown : kMouseRightUp; break;
    case MouseButton::middle: r.flags = down ? kMouseMiddleDown : kMouseMiddleUp; break;
  }
  return r;
}

InputRecord wheel_record(int steps) {
  InputRecord r;
  r.flags = kMouseWheel;
  r.mouse_data = std::clamp(steps, -kMaxWheelNotches, kMaxWheelNotches) * kWheelDelta;
  return r;
}

namespace {

InputRecord vk_record(uint16_t vk, bool extended, bool down) {
  InputRecord r;
  r.kind = InputRecord::Kind::keyboard;
  r.vk = vk;
  r.flags = (extended ? kKeyExtended : 0) | (down ? 0 : kKeyUp);
  return r;
}

void unicode_unit(std::vector<InputRecord>& out, char16_t unit, bool down) {
  InputRecord r;
  r.kind = InputRecord::Kind::keyboard;
  r.scan = unit;
  r.flags = kKeyUnicode | (down ? 0 : kKeyUp);
  out.push_back(r);
}

}  // namespace

std::vector<InputRecord> key_records(const Key& key, bool down, uint16_t layout_vk) {
  if (key.win_vk) return {vk_record(key.win_vk, key.win_extended, down)};
  if (layout_vk) return {vk_record(layout_vk, false, down)};
  if (!key.character) throw InputError("tecla desconocida: " + std::string(key.name));
  std::vector<InputRecord> out;
  std::string utf8;
  base::append_utf8(utf8, key.character);
  for (char16_t unit : base::to_utf16(utf8)) unicode_unit(out, unit, down);
  return out;
}

std::vector<InputRecord> text_records(std::string_view utf8) {
  std::vector<InputRecord> out;
  std::string text = base::normalize_newlines(base::decode_utf8_lossy(utf8));
  for (char16_t unit : base::to_utf16(text)) {
    if (unit == u'\n' || unit == u'\t') {
      uint16_t vk = unit == u'\n' ? kVkReturn : kVkTab;
      out.push_back(vk_record(vk, false, true));
      out.push_back(vk_record(vk, false, false));
      continue;
    }
    unicode_unit(out, unit, true);
    unicode_unit(out, unit, false);
  }
  return out;
}

}  // namespace tavro_agent::platform::win
