/*
 * Provides the UTF-8 helpers: validation, lossy decoding, conversions to and from code points and
 * UTF-16, line splitting, slicing by code point, and a reversible escape for bytes that are not
 * UTF-8. valid_sequence applies the well-formedness rules by lead byte. decode_utf8_lossy,
 * is_valid_utf8 and escape_undecodable all build on it. decode_code_point and the functions that
 * walk strings with it expect well-formed input. For a truncated sequence it yields the lead byte
 * as a single code point.
 */
#include "tavro_agent/base/text.h"

#include <cstdint>
#include <cstring>

namespace tavro_agent::base {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at i, or 0 with `bad` set to the number of bytes that
// form the maximal ill-formed subpart.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    size_t n = valid_sequence(s, i, bad);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      // One replacement character stands for the whole maximal ill-formed subpart, not for each of
      // its bytes.
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path: eight ASCII bytes at a time (file contents are mostly ASCII).
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // If any of the eight bytes has its top bit set, the word leaves the fast path and is
      // checked byte by byte from i.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    size_t n = valid_sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t utf8_sequence_length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  // Leads from F5 to FF count as a single byte.
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

char32_t decode_code_point(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t len = utf8_sequence_length(c);
  // A sequence that would run past the end is treated as one byte, so reads never go out of
  // bounds.
  if (pos + len > s.size()) len = 1;
  char32_t cp;
  switch (len) {
    case 2: cp = c & 0x1F; break;
    case 3: cp = c & 0x0F; break;
    case 4: cp = c & 0x07; break;
    default: ++pos; return c;
  }
  // Each continuation byte adds 6 bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(decode_code_point(s, i));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The first byte of each form carries the highest bits of the code point. Each following byte
    // holds 6 more bits under a 10xxxxxx marker.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

namespace {

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // For example, U+1F600 becomes 0xF600 after the subtraction, which splits into D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_code_point(s, i);
    append_utf16(out, cp);
  }
  return out;
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // CR LF counts as one break, so "a\r\r\nb" becomes "a\n\nb".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string decode_output(std::string_view bytes) {
  return normalize_newlines(decode_utf8_lossy(bytes));
}

std::vector<std::string> split_lines(std::string_view s, bool keep_ends) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t blen = 0;  // length of the boundary at i
    // The boundaries are LF, VT, FF, and the FS, GS and RS separators (0x1C to 0x1E). The
    // multi-byte checks below add NEL (C2 85), LS (E2 80 A8) and PS (E2 80 A9).
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
      blen = 1;
    } else if (c == '\r') {
      blen = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      blen = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      blen = 3;
    }
    if (blen) {
      // For example, "a\r\nb" gives ["a", "b"], or ["a\r\n", "b"] with keep_ends.
      lines.emplace_back(s.substr(start, (keep_ends ? i + blen : i) - start));
      i += blen;
      start = i;
    } else {
      // The loop steps over a whole multi-byte sequence when it fits in the input, and otherwise
      // over one byte.
      i += utf8_sequence_length(c) > 1 && i + utf8_sequence_length(c) <= s.size()
               ? utf8_sequence_length(c)
               : 1;
    }
  }
  // Text after the last boundary forms the final line. A trailing boundary adds no empty line, so
  // "a\n" gives ["a"].
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Every byte that is not a continuation byte (10xxxxxx) counts as one code point.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string substr_chars(std::string_view s, size_t start, size_t count) {
  size_t i = 0, idx = 0;
  while (i < s.size() && idx < start) {
    decode_code_point(s, i);
    ++idx;
  }
  size_t begin = i;
  idx = 0;
  while (i < s.size() && idx < count) {
    decode_code_point(s, i);
    ++idx;
  }
  return std::string(s.substr(begin, i - begin));
}

std::string head_chars(std::string_view s, size_t n) { return substr_chars(s, 0, n); }

std::string tail_chars(std::string_view s, size_t n) {
  size_t total = char_count(s);
  // For example, for "héllo" with n=2, total is 5 and the slice starts at code point 3, which
  // gives "lo".
  if (total <= n) return std::string(s);
  return substr_chars(s, total - n);
}

std::string trim_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // When every character is one to be trimmed, the result is empty.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string trim(std::string_view s) { return trim_chars(s, " \t\r\n\v\f"); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    // An empty `from` stops at once, so the input is returned unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string escape_undecodable(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    size_t n = valid_sequence(s, i, bad);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    for (size_t k = 0; k < bad; ++k) {
      // Bytes in an ill-formed sequence are always 0x80 or above, so they map into U+EF80..U+EFFF.
      // For example, byte FF becomes U+EFFF, which is written as EE BF BF.
      append_utf8(out, 0xEF00 + static_cast<unsigned char>(s[i + k]));
    }
    i += bad;
  }
  return out;
}

std::string unescape_undecodable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // U+EF80..U+EFBF is EE BE 80..BF, U+EFC0..U+EFFF is EE BF 80..BF.
    unsigned char b1 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    unsigned char b2 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
    if (static_cast<unsigned char>(s[i]) == 0xEE && (b1 == 0xBE || b1 == 0xBF) && b2 >= 0x80 &&
        b2 <= 0xBF) {
      // EE BF BF gives 0xC0 + 0x3F, which is FF again. EE BE 80 gives 0x80.
      out.push_back(static_cast<char>((b1 == 0xBE ? 0x80 : 0xC0) + (b2 & 0x3F)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string wtf8_from_utf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    append_utf8(out, c);  // a lone surrogate keeps its own three bytes
  }
  return out;
}

std::u16string utf16_from_wtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : utf8_sequence_length(c);
    // Lead bytes C0 and C1, F5..FF, and stray continuation bytes all have length 1 while being
    // 0x80 or above, so they fail here.
    bool ok = c < 0x80 || (len > 1 && i + len <= s.size());
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      // Only the 10xxxxxx form is checked, so the three-byte form of a lone surrogate, such as ED
      // A0 80, is accepted and turns back into that surrogate.
      ok = d >= 0x80 && d <= 0xBF;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(u'\uFFFD');  // not text in any form: no name can hold it
      ++i;
      continue;
    }
    i += len;
    append_utf16(out, cp);
  }
  return out;
}

}  // namespace tavro_agent::base
