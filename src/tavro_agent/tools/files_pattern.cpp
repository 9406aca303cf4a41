// The file tools' shell-style name patterns, in a unit of their own: their case folding is the
// only use of the Unicode tables here, so the rest of the file unit builds without them.
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools::files_detail {

// ---- shell-style patterns -------------------------------------------------------------------

namespace {

// Code points of a name; bytes that are not UTF-8 take their shown form (U+EF00 + byte), so
// that a pattern written with the name as the tools show it matches it.
void name_code_points(std::string_view s, std::u32string& out) {
  out.clear();
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    for (unsigned char c : s) out.push_back(c);
    return;
  }
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(0xEF00 + static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i += static_cast<size_t>(n);
    }
  }
}

char32_t fold(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

ShellPattern::ShellPattern(std::string_view pattern) : fold_(base::is_win()) {
  std::u32string p;
  name_code_points(pattern, p);
  if (fold_) {
    for (auto& c : p) c = fold(c);
  }
  size_t i = 0, n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Token::Star) tokens_.push_back({Token::Star});
    } else if (c == U'?') {
      tokens_.push_back({Token::Any});
    } else if (c == U'[') {
      size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      if (j >= n) {
        tokens_.push_back({Token::Literal, U'['});
        continue;
      }
      Token t{Token::Set};
      size_t k = i;
      if (p[k] == U'!') {
        t.negated = true;
        ++k;
      }
      while (k < j) {
        if (k + 2 < j && p[k + 1] == U'-') {
          if (p[k] <= p[k + 2]) t.ranges.emplace_back(p[k], p[k + 2]);  // reversed: empty
          k += 3;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      tokens_.push_back(std::move(t));
      i = j + 1;
    } else {
      tokens_.push_back({Token::Literal, c});
    }
  }
  all_ = tokens_.size() == 1 && tokens_[0].kind == Token::Star;
}

bool ShellPattern::matches(std::string_view name) const {
  if (all_) return true;
  thread_local std::u32string s;
  name_code_points(name, s);
  if (fold_) {
    for (auto& c : s) c = fold(c);
  }
  auto one = [](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Literal:
        return t.ch == c;
      case Token::Any:
        return true;
      case Token::Set: {
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
        return in != t.negated;
      }
      default:
        return false;
    }
  };
  // Greedy match with a single backtrack point: the last star seen.
  size_t si = 0, ti = 0, star = SIZE_MAX, star_si = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Star) {
      star = ti++;
      star_si = si;
    } else if (ti < tokens_.size() && one(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star != SIZE_MAX) {
      ti = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Star) ++ti;
  return ti == tokens_.size();
}

}  // namespace tavro_agent::tools::files_detail
