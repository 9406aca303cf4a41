// Input on macOS through CGEvent: pointer in points of the global display space, keys by
// virtual key code with the held modifiers carried on every event, text as Unicode strings.
// Without the Accessibility permission the system drops the events silently; the GUI tools'
// calibration (the pointer did not move) is what notices it.
#include <ApplicationServices/ApplicationServices.h>

#include <chrono>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/mac/cf_ref.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

using mac::CFRef;

CGEventFlags modifier_flag(const Key& k) {
  if (k.name == "ctrl" || k.name == "ctrlright") return kCGEventFlagMaskControl;
  if (k.name == "alt" || k.name == "altright") return kCGEventFlagMaskAlternate;
  if (k.name == "shift" || k.name == "shiftright") return kCGEventFlagMaskShift;
  if (k.name == "win" || k.name == "winright") return kCGEventFlagMaskCommand;
  return 0;
}

class CgInput : public InputDevice {
 public:
  Size screen_size() override {
    CGRect b = CGDisplayBounds(CGMainDisplayID());
    return {static_cast<int>(b.size.width), static_cast<int>(b.size.height)};
  }

  Point pointer() override {
    CFRef<CGEventRef> e(CGEventCreate(nullptr));
    if (!e.ref) throw InputError("no se pudo leer el puntero");
    CGPoint p = CGEventGetLocation(e.ref);
    return {static_cast<int>(p.x), static_cast<int>(p.y)};
  }

  void move(Point to) override {
    position_ = CGPointMake(to.x, to.y);
    CGEventType type = held_ == kCGMouseButtonLeft ? kCGEventLeftMouseDragged
                       : held_ == kCGMouseButtonRight ? kCGEventRightMouseDragged
                       : held_ == kCGMouseButtonCenter ? kCGEventOtherMouseDragged
                                                       : kCGEventMouseMoved;
    post(CGEventCreateMouseEvent(nullptr, type, position_, held_ < 0 ? kCGMouseButtonLeft
                                                                     : CGMouseButton(held_)));
  }

  void button(MouseButton b, bool down) override {
    CGMouseButton mb = b == MouseButton::left    ? kCGMouseButtonLeft
                       : b == MouseButton::right ? kCGMouseButtonRight
                                                 : kCGMouseButtonCenter;
    CGEventType type = b == MouseButton::left    ? (down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp)
                       : b == MouseButton::right ? (down ? kCGEventRightMouseDown : kCGEventRightMouseUp)
                                                 : (down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp);
    CGPoint at = current();
    held_ = down ? int(mb) : -1;
    post(CGEventCreateMouseEvent(nullptr, type, at, mb));
  }

  void wheel(int steps) override {
    post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, steps));
  }

  void key(const Key& key, bool down) override {
    if (key.mac_keycode == 0xFFFF) {
      if (!key.character) throw InputError("tecla desconocida: " + std::string(key.name));
      if (down) unicode(key.character);
      return;
    }
    CGEventFlags flag = modifier_flag(key);
    if (flag) flags_ = down ? (flags_ | flag) : (flags_ & ~flag);
    post(CGEventCreateKeyboardEvent(nullptr, key.mac_keycode, down));
  }

  void type_text(std::string_view text, double interval) override {
    for (char32_t c : base::to_u32(base::decode_utf8_lossy(text))) {
      unicode(c);
      if (interval > 0) std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
  }

 private:
  CGPoint current() {
    Point p = pointer();
    return CGPointMake(p.x, p.y);
  }

  void unicode(char32_t c) {
    std::string utf8;
    base::append_utf8(utf8, c);
    std::u16string units = base::to_utf16(utf8);
    for (bool down : {true, false}) {
      CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, down);
      if (e) {
        CGEventKeyboardSetUnicodeString(e, units.size(),
                                        reinterpret_cast<const UniChar*>(units.data()));
      }
      post(e);
    }
  }

  void post(CGEventRef e) {
    if (!e) throw InputError("no se pudo crear el evento de entrada");
    if (CGEventGetType(e) == kCGEventKeyDown || CGEventGetType(e) == kCGEventKeyUp) {
      CGEventSetFlags(e, flags_);
    }
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
  }

  CGPoint position_{};
  CGEventFlags flags_ = 0;
  int held_ = -1;
};

}  // namespace

std::unique_ptr<InputDevice> open_native_input_device() { return std::make_unique<CgInput>(); }

}  // namespace tavro_agent::platform
