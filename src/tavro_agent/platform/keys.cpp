// The key table. Native codes are written as numbers so the table compiles on every system:
// X11 keysyms (keysymdef.h, XF86keysym.h), Windows virtual keys (WinUser.h) and macOS virtual
// key codes (HIToolbox Events.h, ANSI layout).
#include "tavro_agent/platform/keys.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/input.h"

namespace tavro_agent::platform {
namespace {

// Marks a row with no macOS key code; it equals Key's default mac_keycode, which keys.h documents
// as "none on macOS".
constexpr uint16_t kNoMac = 0xFFFF;

// Builds a row for a key that stands for no character, so `character` stays 0 and the facility has
// no character to type in its place. `modifier` is set only by the Ctrl, Alt, Shift and Win rows,
// left and right.
constexpr Key named(std::string_view name, uint32_t sym, uint16_t vk, bool ext, uint16_t mac,
                    bool modifier = false) {
  return Key{name, sym, vk, ext, mac, 0, modifier};
}
// Builds a row for a key that stands for one character, putting the same code point in both
// x11_keysym and character. A win_vk of 0, as in the punctuation rows, means there is no fixed
// Windows key.
constexpr Key chr(std::string_view name, char32_t c, uint16_t vk, uint16_t mac) {
  // Latin-1 keysyms equal their code point.
  return Key{name, static_cast<uint32_t>(c), vk, false, mac, c, false};
}

// Windows has no fixed virtual key for punctuation (the OEM keys move with the layout): those
// rows leave win_vk at 0 and the facility finds the key for the character at run time.
constexpr std::array kKeys = {
    named("enter", 0xff0d, 0x0D, false, 0x24),
    named("tab", 0xff09, 0x09, false, 0x30),
    Key{"space", 0x20, 0x20, false, 0x31, U' ', false},
    named("backspace", 0xff08, 0x08, false, 0x33),
    named("delete", 0xffff, 0x2E, true, 0x75),
    named("esc", 0xff1b, 0x1B, false, 0x35),
    named("insert", 0xff63, 0x2D, true, 0x72),
    named("home", 0xff50, 0x24, true, 0x73),
    named("end", 0xff57, 0x23, true, 0x77),
    named("pageup", 0xff55, 0x21, true, 0x74),
    named("pagedown", 0xff56, 0x22, true, 0x79),
    named("left", 0xff51, 0x25, true, 0x7B),
    named("up", 0xff52, 0x26, true, 0x7E),
    named("right", 0xff53, 0x27, true, 0x7C),
    named("down", 0xff54, 0x28, true, 0x7D),
    named("f1", 0xffbe, 0x70, false, 0x7A),
    named("f2", 0xffbf, 0x71, false, 0x78),
    named("f3", 0xffc0, 0x72, false, 0x63),
    named("f4", 0xffc1, 0x73, false, 0x76),
    named("f5", 0xffc2, 0x74, false, 0x60),
    named("f6", 0xffc3, 0x75, false, 0x61),
    named("f7", 0xffc4, 0x76, false, 0x62),
    named("f8", 0xffc5, 0x77, false, 0x64),
    named("f9", 0xffc6, 0x78, false, 0x65),
    named("f10", 0xffc7, 0x79, false, 0x6D),
    named("f11", 0xffc8, 0x7A, false, 0x67),
    named("f12", 0xffc9, 0x7B, false, 0x6F),
    named("f13", 0xffca, 0x7C, false, 0x69),
    named("f14", 0xffcb, 0x7D, false, 0x6B),
    named("f15", 0xffcc, 0x7E, false, 0x71),
    named("f16", 0xffcd, 0x7F, false, 0x6A),
    named("f17", 0xffce, 0x80, false, 0x40),
    named("f18", 0xffcf, 0x81, false, 0x4F),
    named("f19", 0xffd0, 0x82, false, 0x50),
    named("f20", 0xffd1, 0x83, false, 0x5A),
    named("f21", 0xffd2, 0x84, false, kNoMac),
    named("f22", 0xffd3, 0x85, false, kNoMac),
    named("f23", 0xffd4, 0x86, false, kNoMac),
    named("f24", 0xffd5, 0x87, false, kNoMac),
    named("ctrl", 0xffe3, 0xA2, false, 0x3B, true),
    named("ctrlright", 0xffe4, 0xA3, true, 0x3E, true),
    named("alt", 0xffe9, 0xA4, false, 0x3A, true),
    named("altright", 0xffea, 0xA5, true, 0x3D, true),
    named("shift", 0xffe1, 0xA0, false, 0x38, true),
    named("shiftright", 0xffe2, 0xA1, false, 0x3C, true),
    named("win", 0xffeb, 0x5B, true, 0x37, true),
    named("winright", 0xffec, 0x5C, true, 0x36, true),
    named("capslock", 0xffe5, 0x14, false, 0x39),
    named("numlock", 0xff7f, 0x90, true, 0x47),
    named("scrolllock", 0xff14, 0x91, false, kNoMac),
    named("printscreen", 0xff61, 0x2C, true, kNoMac),
    named("pause", 0xff13, 0x13, false, kNoMac),
    named("apps", 0xff67, 0x5D, true, kNoMac),
    named("volumemute", 0x1008ff12, 0xAD, true, 0x4A),
    named("volumedown", 0x1008ff11, 0xAE, true, 0x49),
    named("volumeup", 0x1008ff13, 0xAF, true, 0x48),
    named("playpause", 0x1008ff14, 0xB3, true, kNoMac),
    named("stop", 0x1008ff15, 0xB2, true, kNoMac),
    named("prevtrack", 0x1008ff16, 0xB1, true, kNoMac),
    named("nexttrack", 0x1008ff17, 0xB0, true, kNoMac),
    named("num0", 0xffb0, 0x60, false, 0x52),
    named("num1", 0xffb1, 0x61, false, 0x53),
    named("num2", 0xffb2, 0x62, false, 0x54),
    named("num3", 0xffb3, 0x63, false, 0x55),
    named("num4", 0xffb4, 0x64, false, 0x56),
    named("num5", 0xffb5, 0x65, false, 0x57),
    named("num6", 0xffb6, 0x66, false, 0x58),
    named("num7", 0xffb7, 0x67, false, 0x59),
    named("num8", 0xffb8, 0x68, false, 0x5B),
    named("num9", 0xffb9, 0x69, false, 0x5C),
    chr("a", U'a', 'A', 0x00), chr("b", U'b', 'B', 0x0B), chr("c", U'c', 'C', 0x08),
    chr("d", U'd', 'D', 0x02), chr("e", U'e', 'E', 0x0E), chr("f", U'f', 'F', 0x03),
    chr("g", U'g', 'G', 0x05), chr("h", U'h', 'H', 0x04), chr("i", U'i', 'I', 0x22),
    chr("j", U'j', 'J', 0x26), chr("k", U'k', 'K', 0x28), chr("l", U'l', 'L', 0x25),
    chr("m", U'm', 'M', 0x2E), chr("n", U'n', 'N', 0x2D), chr("o", U'o', 'O', 0x1F),
    chr("p", U'p', 'P', 0x23), chr("q", U'q', 'Q', 0x0C), chr("r", U'r', 'R', 0x0F),
    chr("s", U's', 'S', 0x01), chr("t", U't', 'T', 0x11), chr("u", U'u', 'U', 0x20),
    chr("v", U'v', 'V', 0x09), chr("w", U'w', 'W', 0x0D), chr("x", U'x', 'X', 0x07),
    chr("y", U'y', 'Y', 0x10), chr("z", U'z', 'Z', 0x06),
    chr("0", U'0', '0', 0x1D), chr("1", U'1', '1', 0x12), chr("2", U'2', '2', 0x13),
    chr("3", U'3', '3', 0x14), chr("4", U'4', '4', 0x15), chr("5", U'5', '5', 0x17),
    chr("6", U'6', '6', 0x16), chr("7", U'7', '7', 0x1A), chr("8", U'8', '8', 0x1C),
    chr("9", U'9', '9', 0x19),
    chr("-", U'-', 0, 0x1B), chr("=", U'=', 0, 0x18), chr("[", U'[', 0, 0x21),
    chr("]", U']', 0, 0x1E), chr("\\", U'\\', 0, 0x2A), chr(";", U';', 0, 0x29),
    chr("'", U'\'', 0, 0x27), chr(",", U',', 0, 0x2B), chr(".", U'.', 0, 0x2F),
    chr("/", U'/', 0, 0x2C), chr("`", U'`', 0, 0x32),
};

// `canonical` must equal a kKeys name exactly: find_key returns table_key(canonical) directly, so
// a misspelt canonical name yields nullptr rather than a fallback.
struct Alias {
  std::string_view name;
  std::string_view canonical;
};
// find_key checks these before the table. Names must already be trimmed and lower-case, or a lone
// whitespace character, because find_key compares the normalised input against them.
constexpr std::array kAliases = {
    Alias{"return", "enter"},      Alias{"\n", "enter"},        Alias{"\r", "enter"},
    Alias{"\t", "tab"},            Alias{" ", "space"},         Alias{"del", "delete"},
    Alias{"escape", "esc"},        Alias{"ins", "insert"},      Alias{"pgup", "pageup"},
    Alias{"pgdn", "pagedown"},     Alias{"control", "ctrl"},    Alias{"ctrlleft", "ctrl"},
    Alias{"altleft", "alt"},       Alias{"option", "alt"},      Alias{"optionleft", "alt"},
    Alias{"optionright", "altright"}, Alias{"shiftleft", "shift"}, Alias{"winleft", "win"},
    Alias{"super", "win"},         Alias{"command", "win"},     Alias{"cmd", "win"},
    Alias{"prtsc", "printscreen"}, Alias{"prtscr", "printscreen"},
    Alias{"prntscrn", "printscreen"}, Alias{"print", "printscreen"},
    Alias{"menu", "apps"},         Alias{"volume_mute", "volumemute"},
    Alias{"mute", "volumemute"},   Alias{"capital", "capslock"},
};

// A linear, case-sensitive scan of canonical names. The result points into the static table, so it
// stays valid for the whole run.
const Key* table_key(std::string_view name) {
  for (const Key& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Keys made for single characters the table lacks; kept for the process's life so the
// pointers handed out stay valid.
const Key* character_key(char32_t c) {
  struct Made {
    std::string name;
    Key key;
  };
  // find_key can run on several threads at once, and the shared map below is created and changed
  // on first use.
  static std::mutex mu;
  static std::map<char32_t, std::unique_ptr<Made>> made;
  std::lock_guard lock(mu);
  // For a new code point, operator[] inserts an empty slot, which is filled exactly once below.
  // Later calls for the same character return the same Key.
  auto& slot = made[c];
  if (!slot) {
    slot = std::make_unique<Made>();
    // key.name is a view into the Made's own string. Each Made lives on the heap and is never
    // freed, so that view and the returned pointer stay valid. Every other field keeps its Key
    // default: keysym 0, win_vk 0, mac_keycode 0xFFFF.
    base::append_utf8(slot->name, c);
    slot->key.name = slot->name;
    slot->key.character = c;
  }
  return &slot->key;
}

// Covers C0 controls, DEL and the C1 range 0x7F to 0x9F. Tab and line ends never reach this check,
// because the alias list catches them first.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// The only code point of `s`, or 0 when it holds none or several (or invalid UTF-8).
char32_t single_code_point(std::string_view s) {
  if (s.empty() || !base::is_valid_utf8(s)) return 0;
  size_t pos = 0;
  // decode_code_point moves `pos` past the first code point. With "ñ" (two bytes), pos ends at 2
  // == size and the code point is returned. With "ab", pos is 1 != 2, so the result is 0.
  char32_t c = base::decode_code_point(s, pos);
  return pos == s.size() ? c : 0;
}

}  // namespace

const Key* find_key(std::string_view raw) {
  // Invalid UTF-8 is rejected before trim and to_lower, so they only ever see valid text.
  if (!base::is_valid_utf8(raw)) return nullptr;
  // A lone blank or line end names its key before trimming would erase it.
  std::string name = raw.size() == 1 && (raw == " " || raw == "\n" || raw == "\r" || raw == "\t")
                         ? std::string(raw)
                         : base::to_lower(base::trim(raw));
  // A name made only of blanks, such as two spaces, trims to empty and has no key. A single blank
  // was already kept whole above.
  if (name.empty()) return nullptr;
  // Aliases win over the table: " Control " trims and lowers to "control" and resolves to the ctrl
  // row.
  for (const Alias& a : kAliases) {
    if (a.name == name) return table_key(a.canonical);
  }
  if (const Key* k = table_key(name)) return k;
  // Anything left that is one printable code point becomes a key of its own. For example, "ñ"
  // becomes a Key with only name and character set, so the facility must type it as text.
  char32_t c = single_code_point(name);
  // A decoded NUL also comes back as 0 here and is rejected together with the control characters.
  if (c == 0 || is_control(c)) return nullptr;
  return character_key(c);
}

// Same lookup as find_key, but failure is an error. The message quotes the name exactly as passed,
// untrimmed.
const Key& key_named(std::string_view name) {
  const Key* k = find_key(name);
  if (!k) throw InputError("tecla desconocida: " + std::string(name));
  return *k;
}

}  // namespace tavro_agent::platform
