// Input on X11: XTest for the pointer, buttons, wheel, keys and text. A character the keyboard
// layout lacks goes through a spare keycode that keeps its keysym (see input_keymap.h); libxdo
// only when no spare keycode is left.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
extern "C" {
#include <xdo.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/linux/input_keymap.h"
#include "tavro_agent/platform/linux/x11_connection.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

// Keysyms of characters: Latin-1 as themselves, the rest of Unicode offset by 0x01000000.
KeySym keysym_of(const Key& key) {
  if (key.x11_keysym) return key.x11_keysym;
  if (key.character < 0x100) return key.character;
  return 0x01000000 | key.character;
}

// XKeysymToString allocates the "U20AC" names of Unicode keysyms and nobody may free them:
// those are spelled here.
std::string keysym_name(KeySym sym) {
  if ((sym & 0xFF000000) == 0x01000000) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U%04lX", sym & 0x00FFFFFF);
    return buf;
  }
  const char* name = XKeysymToString(sym);
  return name ? name : "";
}

// xdo maps its scratch keycode back right after the key: the delay gives the client that
// long to look the key up.
constexpr useconds_t kRemapDelay = 25000;

unsigned x_button(MouseButton b) {
  switch (b) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

class X11Input : public InputDevice {
 public:
  X11Input() { connect(); }
  ~X11Input() override {
    release_spare();
    drop_xdo();
  }

  Size screen_size() override {
    Rect r = primary();
    return {r.width, r.height};
  }
  Point primary_origin() override {
    Rect r = primary();
    return {r.left, r.top};
  }

  Point pointer() override {
    ensure();
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    conn_->clear_error();
    Bool same = XQueryPointer(conn_->display(), conn_->root(), &root_ret, &child, &rx, &ry, &wx,
                              &wy, &mask);
    check(false);
    if (!same) throw InputError("el puntero esta en otra pantalla X");
    return {rx, ry};
  }

  void move(Point to) override {
    ensure();
    conn_->clear_error();
    XTestFakeMotionEvent(conn_->display(), DefaultScreen(conn_->display()), to.x, to.y,
                         CurrentTime);
    check(true);
  }

  void button(MouseButton b, bool down) override {
    ensure();
    conn_->clear_error();
    XTestFakeButtonEvent(conn_->display(), x_button(b), down ? True : False, CurrentTime);
    check(true);
  }

  void wheel(int steps) override {
    ensure();
    conn_->clear_error();
    unsigned b = steps > 0 ? 4 : 5;
    for (int i = 0; i < std::abs(steps); ++i) {
      XTestFakeButtonEvent(conn_->display(), b, True, CurrentTime);
      XTestFakeButtonEvent(conn_->display(), b, False, CurrentTime);
    }
    check(true);
  }

  void key(const Key& key, bool down) override {
    ensure();
    Display* dpy = conn_->display();
    KeySym sym = keysym_of(key);
    conn_->clear_error();
    KeyCode code = XKeysymToKeycode(dpy, sym);
    // A character key whose keysym is not the key's plain level (it needs Shift or AltGr,
    // or the layout lacks it) goes through xdo, which adds the modifiers or remaps a keycode.
    bool plain = code != 0 && (!key.character || XkbKeycodeToKeysym(dpy, code, 0, 0) == sym);
    if (plain) {
      XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
      check(true);
      return;
    }
    // The key goes up as it went down, whatever the keymap did meanwhile.
    auto held = held_.find(sym);
    Stroke stroke = held != held_.end() ? held->second : plan(sym);
    if (held != held_.end() && !down) held_.erase(held);
    if (stroke.code) {
      if (down) held_[sym] = stroke;
      send(stroke, down);
      check(true);
      return;
    }
    std::string name = keysym_name(sym);
    if (name.empty()) throw InputError("tecla desconocida: " + std::string(key.name));
    // The delay keeps a remapped keycode in place until the client has looked it up.
    int rc = down ? xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, name.c_str(),
                                                     kRemapDelay)
                  : xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, name.c_str(),
                                                   kRemapDelay);
    check(true);
    if (rc != XDO_SUCCESS) {
      throw InputError("no se pudo pulsar la tecla " + std::string(key.name));
    }
  }

  void type_text(std::string_view text, double interval) override {
    ensure();
    if (text.empty()) return;
    double seconds = std::isfinite(interval) ? std::clamp(interval, 0.0, 5.0) : 0;
    bool first = true;
    for (char32_t cp : base::to_u32(base::decode_utf8_lossy(text))) {
      if (cp == U'\r') continue;  // the line end is the \n of \r\n
      KeySym sym = x11::keysym_for_character(cp);
      if (!sym) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
        throw InputError(std::string("no se puede escribir el caracter de control ") + hex);
      }
      if (!first && seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      first = false;
      type_keysym(sym, cp);
    }
  }

 private:
  // The keys that type one keysym: its keycode and the modifiers held around it; no keycode
  // when xdo has to do it.
  struct Stroke {
    KeyCode code = 0;
    std::vector<KeyCode> modifiers;
    bool spare = false;
  };

  Stroke plan(KeySym sym) {
    Display* dpy = conn_->display();
    std::vector<KeyCode> spare = spare_ ? spare_->codes() : std::vector<KeyCode>{};
    if (auto on = x11::find_on_layout(dpy, sym, spare)) return {on->code, on->modifiers, false};
    KeyCode code = spare_ ? spare_->acquire(sym) : 0;
    return {code, {}, code != 0};
  }

  void send(const Stroke& s, bool down) {
    Display* dpy = conn_->display();
    if (down) {
      for (KeyCode m : s.modifiers) XTestFakeKeyEvent(dpy, m, True, CurrentTime);
      XTestFakeKeyEvent(dpy, s.code, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(dpy, s.code, False, CurrentTime);
      for (auto m = s.modifiers.rbegin(); m != s.modifiers.rend(); ++m) {
        XTestFakeKeyEvent(dpy, *m, False, CurrentTime);
      }
      if (s.spare) spare_->touch(s.code);
    }
  }

  void type_keysym(KeySym sym, char32_t cp) {
    conn_->clear_error();
    Stroke stroke = plan(sym);
    if (stroke.code) {
      send(stroke, true);
      send(stroke, false);
      check(true);
      return;
    }
    std::string one;
    base::append_utf8(one, cp);
    int rc = xdo_enter_text_window(xdo_, CURRENTWINDOW, one.c_str(), kRemapDelay);
    check(true);
    if (rc != XDO_SUCCESS) throw InputError("no se pudo escribir el texto");
  }

  // A late client still finds the symbols of the last keys until the device goes away.
  void release_spare() {
    if (spare_ && conn_ && !conn_->lost()) {
      conn_->clear_error();
      spare_->restore();
      conn_->failure(true);
    }
    spare_.reset();
    held_.clear();
  }

  void connect() {
    release_spare();
    drop_xdo();
    conn_.reset();
    try {
      conn_ = std::make_unique<x11::Connection>();
    } catch (const std::runtime_error& e) {
      throw InputError(e.what());
    }
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(conn_->display(), &ev, &err, &major, &minor)) {
      conn_.reset();
      throw InputError("el servidor X no tiene la extension XTEST: no se puede simular entrada");
    }
    xdo_ = xdo_new_with_opened_display(conn_->display(), nullptr, 0);
    if (!xdo_) {
      conn_.reset();
      throw InputError("no se pudo preparar libxdo");
    }
    spare_ = std::make_unique<x11::SpareKeycodes>(conn_->display());
  }

  void drop_xdo() {
    if (xdo_) xdo_free(xdo_);
    xdo_ = nullptr;
  }

  void ensure() {
    if (!conn_ || conn_->lost()) connect();
  }

  void check(bool sync) {
    std::string failure = conn_->failure(sync);
    if (!failure.empty()) throw InputError("entrada simulada: " + failure);
  }

  Rect primary() {
    ensure();
    conn_->clear_error();
    std::vector<Rect> list = x11::monitors(conn_->display());
    check(false);
    return list.front();
  }

  std::unique_ptr<x11::Connection> conn_;
  xdo_t* xdo_ = nullptr;
  std::unique_ptr<x11::SpareKeycodes> spare_;
  std::map<KeySym, Stroke> held_;
};

}  // namespace

std::unique_ptr<InputDevice> open_native_input_device() { return std::make_unique<X11Input>(); }

}  // namespace tavro_agent::platform
