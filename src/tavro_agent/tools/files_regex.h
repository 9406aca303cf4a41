#pragma once
/// Line-by-line regular-expression search in Perl syntax (PCRE2 with JIT, Unicode aware).
/// A line matches when the expression is found anywhere in it, the line seen on its own;
/// lines split as str.splitlines() splits them. For speed the whole text is searched at once
/// and each hit is checked again against its own line; expressions whose meaning could
/// change with the surrounding lines (negative assertions, subject anchors, verbs, changed
/// options) are searched line by line instead. When the expression names a literal that
/// every match holds, raw bytes are searched for it first and only the lines that hold it
/// are decoded and matched.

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

  using OnLine = std::function<bool(size_t, std::string_view)>;

  /// Working memory for searches; one per thread.
  class Scratch {
   public:
    explicit Scratch(const LineRegex& rx);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    friend class LineRegex;
    struct State;
    std::unique_ptr<State> state_;
  };

  /// Calls `on_line(number, text)` (numbers from 1) for each matching line of `text`, which
  /// must be well-formed UTF-8 and may be changed in place; stops when it returns false.
  /// Thread-safe: each call uses its own match state.
  void each_matching_line(std::string& text, const OnLine& on_line) const;

  /// The same for the text that `bytes` decode to, ill-formed sequences read as U+FFFD
  /// (the text passed to `on_line` is decoded so). The bytes may be changed in place.
  void each_matching_line_in_bytes(char* bytes, size_t size, Scratch& scratch,
                                   const OnLine& on_line) const;

  bool whole_text_mode() const { return whole_text_; }
  /// The literal that lines are sought by, or empty.
  std::string prefilter_literal() const;

 private:
  LineRegex() = default;
  void search_text(char* text, size_t n, Scratch& scratch, const OnLine& on_line) const;
  void search_by_literal(std::string_view bytes, Scratch& scratch, const OnLine& on_line) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool whole_text_ = true;
  bool anchors_ = false;
};

}  // namespace tavro_agent::tools::files_detail
