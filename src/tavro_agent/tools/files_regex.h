#pragma once
/// Line-by-line regular-expression search in Perl syntax (PCRE2 with JIT, Unicode aware).
/// A line matches when the expression is found anywhere in it, the line seen on its own;
/// lines split as str.splitlines() splits them. For speed the whole text is searched at once
/// and each hit is checked again against its own line; expressions whose meaning could
/// change with the surrounding lines (negative assertions, subject anchors, verbs, changed
/// options) are searched line by line instead.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_agent::tools::files_detail {

class LineRegex {
 public:
  /// Compiles; on failure returns nullptr and sets `error` to the engine's description.
  static std::unique_ptr<LineRegex> compile(const std::string& pattern, bool ignore_case,
                                            std::string& error);
  ~LineRegex();
  LineRegex(const LineRegex&) = delete;
  LineRegex& operator=(const LineRegex&) = delete;

  /// Calls `on_line(number, text)` (numbers from 1) for each matching line of `text`, which
  /// must be well-formed UTF-8 and may be changed in place; stops when it returns false.
  /// Thread-safe: each call uses its own match state.
  void each_matching_line(std::string& text,
                          const std::function<bool(size_t, std::string_view)>& on_line) const;

  bool whole_text_mode() const { return whole_text_; }

 private:
  LineRegex() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool whole_text_ = true;
  bool anchors_ = false;
};

/// Makes `bytes` well-formed UTF-8 in place (ill-formed sequences become U+FFFD); fast for
/// text that already is.
void make_valid_utf8(std::string& bytes);

}  // namespace tavro_agent::tools::files_detail
