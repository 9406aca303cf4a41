#include "tavro_agent/tools/files_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cctype>
#include <cstring>

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools::files_detail {

void make_valid_utf8(std::string& bytes) {
  if (!base::is_valid_utf8(bytes)) bytes = base::decode_utf8_lossy(bytes);
}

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
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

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
  return rx;
}

void LineRegex::each_matching_line(
    std::string& text, const std::function<bool(size_t, std::string_view)>& on_line) const {
  pcre2_code* code = impl_->code;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  auto sp = [&](size_t at) { return reinterpret_cast<PCRE2_SPTR>(text.data()) + at; };
  auto line_matches = [&](size_t start, size_t end) {
    return pcre2_match(code, sp(start), end - start, 0, PCRE2_NO_UTF_CHECK, md, nullptr) >= 0;
  };
  const size_t n = text.size();
  size_t cursor = 0, line_no = 1;
  bool whole = whole_text_;
  if (whole && anchors_) {
    // FS, GS and RS split lines but are no line breaks to the engine: make them so. They
    // never belong to a line's text, so nothing reported changes.
    for (char& c : text) {
      if (c >= '\x1c' && c <= '\x1e') c = '\n';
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
        !on_line(line_no, std::string_view(text).substr(cursor, span.content_end - cursor))) {
      cursor = n;
      break;
    }
    cursor = span.next_start;
    ++line_no;
  }
  while (cursor < n) {
    LineSpan span = line_at(text, cursor);
    if (line_matches(cursor, span.content_end) &&
        !on_line(line_no, std::string_view(text).substr(cursor, span.content_end - cursor))) {
      break;
    }
    cursor = span.next_start;
    ++line_no;
  }
  pcre2_match_data_free(md);
}

}  // namespace tavro_agent::tools::files_detail
