#pragma once
// Typing characters with XTest whatever the keyboard layout: a character on the layout goes
// through its key (with Shift or AltGr as its level needs), one the layout lacks through a
// spare keycode mapped onto its keysym and left mapped for a while.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <vector>

namespace tavro_agent::platform::x11 {

/// The keysym that types `cp`: Latin-1 as itself, Return and Tab for line end and tab, the
/// rest of Unicode offset by 0x01000000; 0 for a control character no key gives.
KeySym keysym_for_character(char32_t cp);

/// A key of the current layout that gives `sym`, with the modifier keys to hold for it.
struct LayoutKey {
  KeyCode code = 0;
  std::vector<KeyCode> modifiers;
};
/// Looks `sym` up on the layout's active group at the plain, Shift, AltGr and Shift+AltGr
/// levels (locked modifiers such as Caps Lock taken into account), skipping `skip`.
std::optional<LayoutKey> find_on_layout(Display* dpy, KeySym sym, const std::vector<KeyCode>& skip);

/// Keycodes with no keysym at all, lent to keysyms the layout lacks. A client looks a keycode
/// up when it handles the key, which may be well after the key was sent, so a keycode keeps
/// its keysym: it is reused for the same keysym, and given another one only once its last key
/// is `hold` old (the least recently used first). Never shared between threads.
class SpareKeycodes {
 public:
  static constexpr size_t kMaxCodes = 10;
  explicit SpareKeycodes(Display* dpy,
                         std::chrono::milliseconds hold = std::chrono::milliseconds(250));
  SpareKeycodes(const SpareKeycodes&) = delete;
  SpareKeycodes& operator=(const SpareKeycodes&) = delete;

  bool empty() const { return slots_.empty(); }
  std::vector<KeyCode> codes() const;
  /// The keycode that gives `sym` now (mapped and synced when it had to change), marked as
  /// used now; 0 when no spare keycode is left (another program took them all).
  KeyCode acquire(KeySym sym);
  /// Marks the keycode of `sym` as used now (after its key went up).
  void touch(KeyCode code);
  /// Gives the keycodes still holding our keysyms back to NoSymbol, once the last key is
  /// `hold` old, and syncs. Call while the display is alive (nothing is restored otherwise).
  void restore();

 private:
  struct Slot {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    std::chrono::steady_clock::time_point used{};
  };
  KeySym current(KeyCode code) const;
  void wait_until_old(std::chrono::steady_clock::time_point used) const;

  Display* dpy_;
  std::chrono::milliseconds hold_;
  std::vector<Slot> slots_;
};

}  // namespace tavro_agent::platform::x11
