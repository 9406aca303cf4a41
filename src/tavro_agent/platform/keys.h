#pragma once
/// The one table of key names that every platform's input facility reads: the lower-case
/// names of the GUI tools and of the operator console ("enter", "ctrl", "f5", "a", "ñ"...),
/// each with its native codes. Pure data, tested on every system.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro_agent::platform {

struct Key {
  std::string_view name;  ///< canonical lower-case name ("ctrl" for "control" and "ctrlleft")
  uint32_t x11_keysym = 0;
  uint16_t win_vk = 0;
  bool win_extended = false;  ///< KEYEVENTF_EXTENDEDKEY (arrows, Insert/Delete, right Ctrl...)
  uint16_t mac_keycode = 0xFFFF;  ///< 0xFFFF: none on macOS
  /// Set for a key that stands for one character ("a", "1", "ñ", "-"): the facility may
  /// type the character instead when the layout has no key for it.
  char32_t character = 0;
  bool is_modifier = false;
};

/// The key named `name` (trimmed and lower-cased first), or nullptr when there is none.
/// A single character not in the table gets a Key of its own with only `character` set.
const Key* find_key(std::string_view name);

/// The key named `name`; throws InputError "tecla desconocida: {name}".
const Key& key_named(std::string_view name);

}  // namespace tavro_agent::platform
