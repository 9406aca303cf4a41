// Case and character classes from the Unicode tables (utf8proc), apart from the rest of the
// text helpers so that code needing only conversions builds without the library.
#include <utf8proc.h>

#include "tavro_agent/base/text.h"

namespace tavro_agent::base {

// Lower-cases text one code point at a time, so a character that lower-cases to several code
// points is not expanded.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII is handled here without a library call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      char c = s[i++];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    char32_t cp = decode_code_point(s, i);
    // utf8proc_tolower returns the simple lowercase mapping, or the code point itself when there
    // is none.
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool is_letter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// All three number categories count, so Roman numerals (Nl) and superscript digits (No) count as
// numbers too.
bool is_number(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_space(char32_t cp) {
  // Tab through carriage return, FS through US, and NEL have the control category Cc, so they are
  // listed here explicitly. The Z categories below then add the Unicode spaces and the line and
  // paragraph separators.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85)
    return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace tavro_agent::base
