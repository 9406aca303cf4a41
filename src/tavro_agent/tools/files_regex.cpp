#include "tavro_agent/tools/files_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cctype>
#include <cstring>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files_prefilter.h"

namespace tavro_agent::tools::files_detail {

namespace {

// Bytes that may begin a line boundary of str.splitlines().
constexpr std::array<bool, 256> kBoundaryLead = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e'}) t[c] = true;
  t[0xC2] = true;  // NEL
  t[0xE2] = true;  // LS, PS
  return t;
}();

struct LineSpan {
  size_t content_end;
  size_t next_start;
};

LineSpan line_at(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = pos; i < n; ++i) {
    unsigned char c = p[i];
    if (!kBoundaryLead[c]) continue;
    if (c == '\r') return {i, (i + 1 < n && p[i + 1] == '\n') ? i + 2 : i + 1};
    if (c == 0xC2) {
      if (i + 1 < n && p[i + 1] == 0x85) return {i, i + 2};
      continue;
    }
    if (c == 0xE2) {
      if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))
        return {i, i + 3};
      continue;
    }
    return {i, i + 1};
  }
  return {n, n};
}

// Start of the line that holds `pos`, given that `floor` starts a line at or before it;
// `high` is set when the line's bytes before `pos` are not all ASCII.
size_t line_start(std::string_view s, size_t floor, size_t pos, bool& high) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (;;) {
    size_t end = last_boundary_end(p, floor, pos, high);
    if (end == floor) return floor;
    unsigned char c = p[end - 1];
    if (c < 0x80) return end;
    if (c == 0x85 && end - 1 > floor && p[end - 2] == 0xC2) return end;
    if (c != 0x85 && end - 2 > floor && p[end - 2] == 0x80 && p[end - 3] == 0xE2) return end;
    high = true;  // a continuation byte, no boundary
    pos = end - 1;
  }
}

// The line that starts at or before `pos` runs on from it like this; `high` is set when the
// line's bytes from `pos` on are not all ASCII.
LineSpan line_from(std::string_view s, size_t pos, bool& high) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (;;) {
    size_t i = next_boundary_lead(p, pos, n, high);
    if (i == n) return {n, n};
    unsigned char c = p[i];
    if (c == '\r') return {i, (i + 1 < n && p[i + 1] == '\n') ? i + 2 : i + 1};
    if (c < 0x80) return {i, i + 1};
    if (c == 0xC2 && i + 1 < n && p[i + 1] == 0x85) return {i, i + 2};
    if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))
      return {i, i + 3};
    high = true;  // a lead byte of something else
    pos = i + 1;
  }
}

// Whether a hit in the whole text, checked again on its own line, finds every matching line.
// That holds unless the expression looks at what lies outside its line in a way that can make
// it fail: negative assertions, subject anchors, backtracking verbs, atomic or possessive
// parts that could swallow a line break, or options that turn multi-line mode off.
bool needs_line_by_line(const std::string& p, bool& anchors) {
  anchors = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    char next = i + 1 < p.size() ? p[i + 1] : '\0';
    if (c == '\\') {
      if (next == 'A' || next == 'Z' || next == 'z' || next == 'G') return true;
      ++i;
      continue;
    }
    if (c == '^' || c == '$') anchors = true;
    if (next == '+' && (c == '*' || c == '+' || c == '?' || c == '}')) return true;
    if (c != '(') continue;
    if (next == '*') return true;
    if (next != '?') continue;
    std::string_view rest(p.data() + i + 2, p.size() - i - 2);
    if (rest.starts_with("!") || rest.starts_with("<!") || rest.starts_with(">") ||
        rest.starts_with("(")) {
      return true;
    }
    size_t k = 0;
    bool off = false;
    while (k < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[k])) ||
                               rest[k] == '-' || rest[k] == '^')) {
      off = off || rest[k] == '-' || rest[k] == '^';
      ++k;
    }
    if (off) return true;
  }
  return false;
}

}  // namespace

struct LineRegex::Impl {
  pcre2_code* code = nullptr;
  std::optional<LiteralFinder> literal;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

struct LineRegex::Scratch::State {
  pcre2_match_data* md = nullptr;
  std::string text;  // a decoded copy where the bytes are not well-formed
  ~State() {
    if (md) pcre2_match_data_free(md);
  }
};

LineRegex::Scratch::Scratch(const LineRegex& rx) : state_(std::make_unique<State>()) {
  state_->md = pcre2_match_data_create_from_pattern(rx.impl_->code, nullptr);
}
LineRegex::Scratch::~Scratch() = default;

std::string LineRegex::prefilter_literal() const {
  return impl_->literal ? impl_->literal->literal() : std::string();
}

LineRegex::~LineRegex() = default;

std::unique_ptr<LineRegex> LineRegex::compile(const std::string& pattern, bool ignore_case,
                                              std::string& error) {
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(ctx, PCRE2_NEWLINE_ANY);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE;
  if (ignore_case) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::string subject = base::decode_utf8_lossy(pattern);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                   options, &err, &offset, ctx);
  pcre2_compile_context_free(ctx);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    error = reinterpret_cast<const char*>(buf);
    error += " at position " + std::to_string(offset);
    return nullptr;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
  std::unique_ptr<LineRegex> rx(new LineRegex());
  rx->impl_ = std::make_unique<Impl>();
  rx->impl_->code = code;
  rx->whole_text_ = !needs_line_by_line(subject, rx->anchors_);
  std::string literal = required_literal(subject, ignore_case);
  if (!literal.empty()) rx->impl_->literal.emplace(std::move(literal), ignore_case);
  return rx;
}

void LineRegex::each_matching_line(std::string& text, const OnLine& on_line) const {
  Scratch scratch(*this);
  search_text(text.data(), text.size(), scratch, on_line);
}

void LineRegex::each_matching_line_in_bytes(char* bytes, size_t size, Scratch& scratch,
                                            const OnLine& on_line) const {
  std::string_view view(bytes, size);
  if (impl_->literal) {
    search_by_literal(view, scratch, on_line);
  } else if (base::is_valid_utf8(view)) {
    search_text(bytes, size, scratch, on_line);
  } else {
    std::string& text = scratch.state_->text;
    text = base::decode_utf8_lossy(view);
    search_text(text.data(), text.size(), scratch, on_line);
  }
}

// Every match holds the literal, and a line is matched on its own, so only lines holding it
// can match. They are found in the raw bytes: lossy decoding only turns ill-formed sequences
// into U+FFFD, which the literal never holds, and never moves a line boundary (boundaries are
// ASCII or whole sequences, and no ill-formed subpart reaches across one). So each such line
// decoded alone is the same as in the decoded file, and line numbers, counted only when a
// line matches, are the same too.
void LineRegex::search_by_literal(std::string_view bytes, Scratch& scratch,
                                  const OnLine& on_line) const {
  pcre2_code* code = impl_->code;
  pcre2_match_data* md = scratch.state_->md;
  const LiteralFinder& finder = *impl_->literal;
  const size_t n = bytes.size();
  size_t from = 0;                  // a line start; no line before it is left to look at
  size_t counted = 0, line_no = 1;  // `counted` starts line number `line_no`
  while (from < n) {
    size_t at = finder.find(bytes, from);
    if (at == LiteralFinder::npos) return;
    bool high = false;
    size_t start = line_start(bytes, from, at, high);
    LineSpan span = line_from(bytes, at, high);
    std::string_view line = bytes.substr(start, span.content_end - start);
    if (high && !base::is_valid_utf8(line)) {
      scratch.state_->text = base::decode_utf8_lossy(line);
      line = scratch.state_->text;
    }
    if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                    PCRE2_NO_UTF_CHECK, md, nullptr) >= 0) {
      while (counted < start) {
        counted = line_at(bytes, counted).next_start;
        ++line_no;
      }
      if (!on_line(line_no, line)) return;
    }
    from = span.next_start;
  }
}

void LineRegex::search_text(char* data, size_t n, Scratch& scratch, const OnLine& on_line) const {
  pcre2_code* code = impl_->code;
  pcre2_match_data* md = scratch.state_->md;
  std::string_view text(data, n);
  auto sp = [&](size_t at) { return reinterpret_cast<PCRE2_SPTR>(data) + at; };
  auto line_matches = [&](size_t start, size_t end) {
    return pcre2_match(code, sp(start), end - start, 0, PCRE2_NO_UTF_CHECK, md, nullptr) >= 0;
  };
  size_t cursor = 0, line_no = 1;
  bool whole = whole_text_;
  if (whole && anchors_) {
    // FS, GS and RS split lines but are no line breaks to the engine: make them one. They
    // never belong to a line's text, so nothing reported changes. A form feed, not a line
    // feed: after a CR, a line feed would join it into one break and lose a line.
    for (size_t i = 0; i < n; ++i) {
      if (data[i] >= '\x1c' && data[i] <= '\x1e') data[i] = '\f';
    }
  }
  while (whole && cursor < n) {
    int rc = pcre2_match(code, sp(0), n, cursor, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      cursor = n;
      break;
    }
    if (rc < 0) {  // a limit of the engine: go on line by line
      whole = false;
      break;
    }
    size_t hit = pcre2_get_ovector_pointer(md)[0];
    LineSpan span = line_at(text, cursor);
    while (!(hit < span.next_start || (span.next_start == n && span.content_end == n))) {
      cursor = span.next_start;
      ++line_no;
      if (cursor >= n) break;
      span = line_at(text, cursor);
    }
    if (cursor >= n) break;
    if (line_matches(cursor, span.content_end) &&
        !on_line(line_no, text.substr(cursor, span.content_end - cursor))) {
      cursor = n;
      break;
    }
    cursor = span.next_start;
    ++line_no;
  }
  while (cursor < n) {
    LineSpan span = line_at(text, cursor);
    if (line_matches(cursor, span.content_end) &&
        !on_line(line_no, text.substr(cursor, span.content_end - cursor))) {
      break;
    }
    cursor = span.next_start;
    ++line_no;
  }
}

}  // namespace tavro_agent::tools::files_detail
