#include "tavro_agent/tools/files_prefilter.h"

#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define TAVRO_PREFILTER_SSE2 1
#endif

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools::files_detail {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Reads the expression's plain form; any construct outside it makes the whole reading fail,
// since a literal taken from a misread expression could skip a file that matches.
class Reader {
 public:
  Reader(std::string_view p, bool fold) : p_(p), fold_(fold) {}

  std::string longest() {
    if (!sequence(true) || i_ != p_.size()) return {};
    flush();
    std::string best;
    for (auto& r : runs_) {
      if (r.size() > best.size()) best = std::move(r);
    }
    return best;
  }

 private:
  // A sequence of quantified atoms, up to an unmatched ')' or the end. At the top level
  // every atom is required, so literal atoms next to each other form a required run; an
  // alternation at the top level leaves nothing required.
  bool sequence(bool top) {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == ')') return !top;
      if (c == '|') {
        if (top) return false;
        ++i_;
        continue;
      }
      std::string lit;  // the atom's bytes when it is one literal character
      if (!atom(lit)) return false;
      int min = 1;
      bool quantified = false;
      if (!quantifier(min, quantified)) return false;
      if (!top) continue;
      if (lit.empty() || min == 0) {
        flush();
      } else {
        cur_ += lit;
        if (quantified) flush();  // what follows is not next to a single copy
      }
    }
    return true;
  }

  bool atom(std::string& lit) {
    char c = p_[i_];
    if (c == '(') {
      ++i_;
      if (p_.substr(i_).starts_with("?:")) {
        i_ += 2;
      } else if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '*')) {
        return false;  // options, assertions, verbs, named groups: not read
      }
      if (!sequence(false) || i_ >= p_.size() || p_[i_] != ')') return false;
      ++i_;
      return true;
    }
    if (c == '[') return char_class();
    if (c == '\\') {
      if (i_ + 1 >= p_.size()) return false;
      char e = p_[i_ + 1];
      i_ += 2;
      if (is_ascii_alnum(e)) return std::strchr("dDwWsShHvVbBtnrfea", e) != nullptr;
      if (static_cast<unsigned char>(e) >= 0x80) return false;
      literal_char(std::string(1, e), lit);
      return true;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') return false;
    if (c == '.' || c == '^' || c == '$' || c == ']' || c == '}') {
      ++i_;
      return true;
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      ++i_;
      if (u >= 0x20 && u < 0x7F) literal_char(std::string(1, c), lit);
      return true;
    }
    size_t len = base::utf8_sequence_length(u);
    if (len < 2 || i_ + len > p_.size()) return false;
    std::string ch(p_.substr(i_, len));
    i_ += len;
    // U+FFFD may stand for bytes the file holds as they are; U+0085, U+2028 and U+2029 end
    // a line and so are never inside one.
    if (ch != "\xEF\xBF\xBD" && ch != "\xC2\x85" && ch != "\xE2\x80\xA8" && ch != "\xE2\x80\xA9")
      literal_char(ch, lit);
    return true;
  }

  // A caseless run keeps only ASCII that matches nothing but its own two cases: K and S
  // also match the Kelvin sign and the long s, and non-ASCII letters have other forms.
  void literal_char(const std::string& ch, std::string& lit) {
    if (!fold_) {
      lit = ch;
      return;
    }
    if (ch.size() != 1) return;
    char l = ascii_lower(ch[0]);
    if (l == 'k' || l == 's') return;
    lit = std::string(1, l);
  }

  bool char_class() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') ++i_;
    if (i_ < p_.size() && p_[i_] == ']') ++i_;
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c == '[') return false;  // POSIX classes and the like: not read
      if (c == '\\') {
        if (i_ + 1 >= p_.size()) return false;
        char e = p_[i_ + 1];
        if (is_ascii_alnum(e) && !std::strchr("dDwWsShHvVtnrfea", e)) return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  // ?, *, +, {n}, {n,}, {n,m}, each optionally lazy or possessive. A brace that is no such
  // quantifier is refused: engines differ on what it means.
  bool quantifier(int& min, bool& seen) {
    if (i_ >= p_.size()) return true;
    char c = p_[i_];
    if (c == '?' || c == '*' || c == '+') {
      min = c == '+' ? 1 : 0;
      ++i_;
    } else if (c == '{') {
      size_t j = i_ + 1, digits = 0;
      long n = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && digits < 6) {
        n = n * 10 + (p_[j++] - '0');
        ++digits;
      }
      if (digits == 0) return false;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return false;
      i_ = j + 1;
      min = n == 0 ? 0 : 1;
    } else {
      return true;
    }
    seen = true;
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '{'))
      return false;
    return true;
  }

  void flush() {
    if (!cur_.empty()) runs_.push_back(std::move(cur_));
    cur_.clear();
  }

  std::string_view p_;
  bool fold_;
  size_t i_ = 0;
  std::string cur_;
  std::vector<std::string> runs_;
};

// How common a byte is in text and source code (higher is more common); the finder keys on
// the literal's least common bytes.
constexpr const char kByCommonness[] =
    "`~^?%$@zqj\\|!+&][9876#54'3><xk*21}{0:-/\"wyv=,.b;g)(f_pmh\nudclrsnioate ";

int commonness(unsigned char b) {
  const char* hit =
      static_cast<const char*>(std::memchr(kByCommonness, b, sizeof kByCommonness - 1));
  if (hit) return static_cast<int>(hit - kByCommonness) + 2;
  if (b >= 'A' && b <= 'Z') return 1;
  return 0;
}

}  // namespace

std::string required_literal(std::string_view pattern, bool ignore_case) {
  return Reader(pattern, ignore_case).longest();
}

LiteralFinder::LiteralFinder(std::string literal, bool ignore_case)
    : lit_(std::move(literal)), fold_(ignore_case) {
  auto score = [&](size_t k) {
    auto b = static_cast<unsigned char>(lit_[k]);
    return commonness(b) + (fold_ && is_ascii_letter(static_cast<char>(b)) ? 1 : 0);
  };
  for (size_t k = 1; k < lit_.size(); ++k) {
    if (score(k) < score(at1_)) at1_ = k;
  }
  at2_ = at1_;
  for (size_t k = 0; k < lit_.size(); ++k) {
    if (k != at1_ && (at2_ == at1_ || score(k) < score(at2_))) at2_ = k;
  }
  auto setup = [&](size_t at, unsigned char& byte, unsigned char& mask) {
    byte = static_cast<unsigned char>(lit_[at]);
    mask = fold_ && is_ascii_letter(static_cast<char>(byte)) ? 0x20 : 0;
  };
  setup(at1_, byte1_, mask1_);
  setup(at2_, byte2_, mask2_);
}

bool LiteralFinder::equal_at(const char* p) const {
  if (!fold_) return std::memcmp(p, lit_.data(), lit_.size()) == 0;
  for (size_t k = 0; k < lit_.size(); ++k) {
    if (ascii_lower(p[k]) != lit_[k]) return false;
  }
  return true;
}

size_t LiteralFinder::find(std::string_view bytes, size_t from) const {
  const size_t m = lit_.size();
  if (bytes.size() < m || from > bytes.size() - m) return npos;
  const size_t last = bytes.size() - m;  // the last offset where the literal fits
  const char* h = bytes.data();
  size_t pos = from;
#ifdef TAVRO_PREFILTER_SSE2
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(byte1_));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(byte2_));
  const __m128i m1 = _mm_set1_epi8(static_cast<char>(mask1_));
  const __m128i m2 = _mm_set1_epi8(static_cast<char>(mask2_));
  while (pos <= last && last - pos >= 15) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + pos + at1_));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + pos + at2_));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), v1),
                               _mm_cmpeq_epi8(_mm_or_si128(b, m2), v2));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (bits) {
      auto k = static_cast<size_t>(std::countr_zero(bits));
      if (equal_at(h + pos + k)) return pos + k;
      bits &= bits - 1;
    }
    pos += 16;
  }
#endif
  while (pos <= last) {
    if (mask1_ == 0) {
      const void* hit = std::memchr(h + pos + at1_, byte1_, last - pos + 1);
      if (!hit) return npos;
      pos = static_cast<size_t>(static_cast<const char*>(hit) - h) - at1_;
    } else if ((static_cast<unsigned char>(h[pos + at1_]) | mask1_) != byte1_) {
      ++pos;
      continue;
    }
    if (equal_at(h + pos)) return pos;
    ++pos;
  }
  return npos;
}

namespace {

bool may_begin_boundary(unsigned char c) {
  return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0xC2 || c == 0xE2;
}
bool may_end_boundary(unsigned char c) {
  return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0xA8 ||
         c == 0xA9;
}

#ifdef TAVRO_PREFILTER_SSE2
// Lanes whose byte lies in [lo, hi].
__m128i in_range(__m128i b, unsigned char lo, unsigned char hi) {
  __m128i x = _mm_sub_epi8(b, _mm_set1_epi8(static_cast<char>(lo)));
  return _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(static_cast<char>(hi - lo))),
                        _mm_setzero_si128());
}
__m128i lanes_of(__m128i b, unsigned char c) {
  return _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(c)));
}
#endif

}  // namespace

size_t next_boundary_lead(const unsigned char* p, size_t from, size_t size, bool& high) {
  size_t i = from;
#ifdef TAVRO_PREFILTER_SSE2
  for (; i + 16 <= size; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_or_si128(in_range(b, 0x0A, 0x0D), in_range(b, 0x1C, 0x1E)),
                             _mm_or_si128(lanes_of(b, 0xC2), lanes_of(b, 0xE2)));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    auto above = static_cast<unsigned>(_mm_movemask_epi8(b));
    if (bits) {
      unsigned k = static_cast<unsigned>(std::countr_zero(bits));
      if (above & ((1u << k) - 1)) high = true;
      return i + k;
    }
    if (above) high = true;
  }
#endif
  for (; i < size; ++i) {
    if (may_begin_boundary(p[i])) return i;
    if (p[i] >= 0x80) high = true;
  }
  return size;
}

size_t last_boundary_end(const unsigned char* p, size_t floor, size_t to, bool& high) {
  size_t i = to;
#ifdef TAVRO_PREFILTER_SSE2
  for (; i >= floor + 16; i -= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16));
    __m128i m = _mm_or_si128(_mm_or_si128(in_range(b, 0x0A, 0x0D), in_range(b, 0x1C, 0x1E)),
                             _mm_or_si128(lanes_of(b, 0x85), in_range(b, 0xA8, 0xA9)));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    auto above = static_cast<unsigned>(_mm_movemask_epi8(b));
    if (bits) {
      unsigned k = 31u - static_cast<unsigned>(std::countl_zero(bits));
      if (above >> (k + 1)) high = true;
      return i - 16 + k + 1;
    }
    if (above) high = true;
  }
#endif
  for (; i > floor; --i) {
    if (may_end_boundary(p[i - 1])) return i;
    if (p[i - 1] >= 0x80) high = true;
  }
  return floor;
}

}  // namespace tavro_agent::tools::files_detail
