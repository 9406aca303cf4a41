// Input on Windows through SendInput, with records from the portable builder: absolute moves
// over the whole virtual desktop that land on the exact pixel, keys by virtual key or as
// Unicode. The thread is per-monitor DPI aware and follows the input desktop.
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tavro_agent/platform/native_desktop.h"
#include "tavro_agent/platform/send_input_records.h"
#include "tavro_agent/platform/win/desktop_thread_win.h"

namespace tavro_agent::platform {
namespace {

INPUT to_native(const win::InputRecord& r) {
  INPUT in{};
  if (r.kind == win::InputRecord::Kind::mouse) {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.mouse_data);
    in.mi.dwFlags = r.flags;
  } else {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
  }
  return in;
}

class SendInputDevice : public InputDevice {
 public:
  SendInputDevice() { prepare(); }

  Size screen_size() override {
    prepare();
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  Point pointer() override {
    prepare();
    POINT p{};
    if (!GetCursorPos(&p)) throw InputError(win::last_error_text("no se pudo leer el puntero"));
    return {p.x, p.y};
  }

  void move(Point to) override {
    prepare();
    Rect vd{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    send({win::move_record(to, vd)});
  }

  void button(MouseButton b, bool down) override {
    prepare();
    send({win::button_record(b, down)});
  }

  void wheel(int steps) override {
    prepare();
    if (steps != 0) send({win::wheel_record(steps)});
  }

  void key(const Key& key, bool down) override {
    prepare();
    uint16_t layout_vk = 0;
    if (!key.win_vk && key.character && key.character < 0x10000) {
      // The layout's own key when it types the character without Shift or AltGr.
      SHORT r = VkKeyScanW(static_cast<WCHAR>(key.character));
      if (r != -1 && HIBYTE(r) == 0) layout_vk = LOBYTE(r);
    }
    send(win::key_records(key, down, layout_vk));
  }

  void type_text(std::string_view text, double interval) override {
    prepare();
    std::vector<win::InputRecord> all = win::text_records(text);
    if (!(interval > 0)) {
      send(all);
      return;
    }
    // A press and its release together, then the pause.
    for (size_t i = 0; i + 1 < all.size(); i += 2) {
      send({all[i], all[i + 1]});
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
  }

 private:
  void prepare() {
    win::make_thread_dpi_aware();
    desktop_.follow();
  }

  void send(const std::vector<win::InputRecord>& records) {
    std::vector<INPUT> native;
    native.reserve(records.size());
    for (const auto& r : records) native.push_back(to_native(r));
    UINT sent = SendInput(static_cast<UINT>(native.size()), native.data(), sizeof(INPUT));
    // Blocked by a window of higher integrity, or the secure desktop: say so, never a no-op.
    if (sent != native.size()) {
      throw InputError(win::last_error_text("Windows rechazo la entrada simulada"));
    }
  }

  win::InputDesktopFollower desktop_;
};

}  // namespace

std::unique_ptr<InputDevice> open_native_input_device() {
  return std::make_unique<SendInputDevice>();
}

}  // namespace tavro_agent::platform
