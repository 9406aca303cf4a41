#pragma once
/// A literal that every match of a regular expression must contain, read off the expression's
/// text, and a fast search for it over raw file bytes. It lets the file search skip files and
/// lines that cannot match without decoding them.
///
/// Only expressions of a plain form give one (literals, escapes of punctuation, classes, the
/// usual quantifiers, plain and non-capturing groups); anything whose meaning is harder to
/// read gives none, and then nothing is skipped. A caseless literal holds only ASCII
/// characters that no other character matches caselessly but their other case.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_agent::tools::files_detail {

/// The longest literal run that every match of `pattern` (as compiled with UTF and UCP, and
/// caseless when `ignore_case`) holds; lowercase when caseless. Empty when there is none
/// that is certain.
std::string required_literal(std::string_view pattern, bool ignore_case);

/// Finds a literal in bytes, exactly or ignoring ASCII case.
class LiteralFinder {
 public:
  static constexpr size_t npos = std::string_view::npos;

  /// `literal` must not be empty; when `ignore_case` it must be lowercase.
  LiteralFinder(std::string literal, bool ignore_case);

  /// Offset of the first occurrence that starts at or after `from`, or npos.
  size_t find(std::string_view bytes, size_t from = 0) const;

  const std::string& literal() const { return lit_; }

 private:
  bool equal_at(const char* p) const;

  std::string lit_;
  bool fold_;
  // Two of the literal's rarest bytes and their offsets: candidates have both in place.
  size_t at1_ = 0, at2_ = 0;
  unsigned char byte1_ = 0, byte2_ = 0;
  unsigned char mask1_ = 0, mask2_ = 0;  // 0x20 where case is ignored for that byte
};

/// Line-boundary scans over raw bytes, for the bytes that may begin a boundary of
/// str.splitlines() (LF, VT, FF, CR, FS, GS, RS and the lead bytes of NEL, LS and PS) and for
/// those that may end one (the same ASCII ones and the last bytes of NEL, LS and PS). Each
/// sets `high` when a byte it passes over is outside ASCII, and leaves it alone otherwise.

/// First offset in [from, size) holding a byte that may begin a boundary, or size.
size_t next_boundary_lead(const unsigned char* p, size_t from, size_t size, bool& high);

/// One past the last offset in [floor, to) holding a byte that may end a boundary, or floor.
size_t last_boundary_end(const unsigned char* p, size_t floor, size_t to, bool& high);

}  // namespace tavro_agent::tools::files_detail
