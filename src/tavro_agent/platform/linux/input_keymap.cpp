#include "tavro_agent/platform/linux/input_keymap.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

namespace tavro_agent::platform::x11 {
namespace {

constexpr KeySym kUnicodeKeysym = 0x01000000;

// Layouts give some characters by their legacy keysym rather than the Unicode one.
bool gives(KeySym on_key, KeySym wanted) {
  if (on_key == wanted) return true;
  return wanted == (kUnicodeKeysym | 0x20AC) && on_key == XK_EuroSign;
}

}  // namespace

KeySym keysym_for_character(char32_t cp) {
  if (cp == U'\n') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x100) return cp;
  return kUnicodeKeysym | cp;
}

std::optional<LayoutKey> find_on_layout(Display* dpy, KeySym sym,
                                        const std::vector<KeyCode>& skip) {
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return std::nullopt;
  XkbStateRec state{};
  XkbGetState(dpy, XkbUseCoreKbd, &state);
  struct Level {
    unsigned mods;
    std::vector<KeyCode> keys;
  };
  std::vector<Level> levels{{0, {}}};
  KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  if (shift) levels.push_back({ShiftMask, {shift}});
  KeyCode altgr = XKeysymToKeycode(dpy, XK_ISO_Level3_Shift);
  unsigned altgr_mask = altgr ? XkbKeysymToModifiers(dpy, XK_ISO_Level3_Shift) : 0;
  if (altgr_mask) {
    levels.push_back({altgr_mask, {altgr}});
    if (shift) levels.push_back({ShiftMask | altgr_mask, {shift, altgr}});
  }
  std::optional<LayoutKey> found;
  for (const Level& level : levels) {
    unsigned mods = XkbBuildCoreState(state.locked_mods | level.mods, state.group);
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code) {
      if (std::find(skip.begin(), skip.end(), code) != skip.end()) continue;
      unsigned consumed = 0;
      KeySym got = NoSymbol;
      if (XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), mods, &consumed, &got) &&
          gives(got, sym)) {
        found = LayoutKey{static_cast<KeyCode>(code), level.keys};
      }
    }
    if (found) break;
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

SpareKeycodes::SpareKeycodes(Display* dpy, std::chrono::milliseconds hold)
    : dpy_(dpy), hold_(hold) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return;
  // From the top: other typing tools take the lowest empty keycode for their scratch key.
  for (int code = max; code >= min && slots_.size() < kMaxCodes; --code) {
    const KeySym* syms = map + static_cast<size_t>(code - min) * per;
    if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
      slots_.push_back({static_cast<KeyCode>(code), NoSymbol, {}});
    }
  }
  XFree(map);
}

std::vector<KeyCode> SpareKeycodes::codes() const {
  std::vector<KeyCode> out;
  for (const Slot& s : slots_) out.push_back(s.code);
  return out;
}

KeySym SpareKeycodes::current(KeyCode code) const {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy_, code, 1, &per);
  if (!syms) return NoSymbol;
  KeySym first = NoSymbol;
  for (int i = 0; i < per && first == NoSymbol; ++i) first = syms[i];
  XFree(syms);
  return first;
}

void SpareKeycodes::wait_until_old(std::chrono::steady_clock::time_point used) const {
  std::this_thread::sleep_until(used + hold_);
}

KeyCode SpareKeycodes::acquire(KeySym sym) {
  while (!slots_.empty()) {
    auto same =
        std::find_if(slots_.begin(), slots_.end(), [sym](const Slot& s) { return s.sym == sym; });
    // Free keycodes first, then the one whose last key is oldest.
    auto slot =
        same != slots_.end()
            ? same
            : std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
                if ((a.sym == NoSymbol) != (b.sym == NoSymbol)) return a.sym == NoSymbol;
                return a.used < b.used;
              });
    // Another program may have mapped the keycode meanwhile: it is theirs now.
    if (current(slot->code) != slot->sym) {
      slots_.erase(slot);
      continue;
    }
    if (slot->sym != sym) {
      if (slot->sym != NoSymbol) wait_until_old(slot->used);
      KeySym both[2] = {sym, sym};  // the same with Shift or Caps Lock
      XChangeKeyboardMapping(dpy_, slot->code, 2, both, 1);
      XSync(dpy_, False);
      slot->sym = sym;
    }
    slot->used = std::chrono::steady_clock::now();
    return slot->code;
  }
  return 0;
}

void SpareKeycodes::touch(KeyCode code) {
  for (Slot& s : slots_) {
    if (s.code == code) s.used = std::chrono::steady_clock::now();
  }
}

void SpareKeycodes::restore() {
  std::chrono::steady_clock::time_point last{};
  bool any = false;
  for (const Slot& s : slots_) {
    if (s.sym == NoSymbol) continue;
    last = std::max(last, s.used);
    any = true;
  }
  if (!any) return;
  wait_until_old(last);
  for (Slot& s : slots_) {
    if (s.sym == NoSymbol) continue;
    if (current(s.code) == s.sym) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, s.code, 1, &none, 1);
    }
    s.sym = NoSymbol;
  }
  XSync(dpy_, False);
}

}  // namespace tavro_agent::platform::x11
