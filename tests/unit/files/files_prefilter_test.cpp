/*
 * Tests the search prefilter against the regex it serves. required_literal may extract only text
 * that every match contains, LiteralFinder must find exactly what a plain scan finds, and
 * LineRegex's byte search, whether or not it uses that literal, must report the same lines as
 * matching each decoded line on its own. The last test runs search_in_files on files that lack the
 * literal, hold NUL bytes, or carry text close to the read limit, and checks what is still
 * reported.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_prefilter.h"
#include "tavro_agent/tools/files_regex.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using files_detail::LineRegex;
using files_detail::LiteralFinder;
using files_detail::required_literal;
using testing::TempDir;
using testing::write_bytes;

// Empty means the pattern cannot be reduced to a literal for certain. "ab?c" gives "a" because b
// may be absent; "abc+d" gives "abc" because further c's may come before the d.
TEST(RequiredLiteral, TakesOnlyWhatEveryMatchHolds) {
  struct Case {
    const char* pattern;
    bool ignore_case;
    const char* literal;
  } cases[] = {
      {"zqxjk_marker_42", false, "zqxjk_marker_42"},
      {"err(or)?\\s+\\d{3}", false, "err"},
      {"(foo|bar)bazz", false, "bazz"},
      {"abc+d", false, "abc"},
      {"ab?c", false, "a"},
      {"x{0,3}yz", false, "yz"},
      {"ab{2,}c", false, "ab"},
      {"ab*?cd", false, "cd"},
      {"a\\.b\\+c", false, "a.b+c"},
      {"[]x]yzw", false, "yzw"},
      {"[^\\]a]bcd", false, "bcd"},
      {"^foo$", false, "foo"},
      {"\\bword\\b", false, "word"},
      {"(?:ab)+cde", false, "cde"},
      {"\xC3\xB1"
       "and\xC3\xBA",
       false,
       "\xC3\xB1"
       "and\xC3\xBA"},
      {"ab\xEF\xBF\xBD"
       "cd",
       false, "ab"},  // U+FFFD may be bytes that are no UTF-8
      {"a\xE2\x80\xA8z", false, "a"},
      // Caseless: lowercase, without K, S (Kelvin sign, long s) and non-ASCII letters.
      {"MarKer", true, "mar"},
      {"\xC3\x91"
       "ANDU",
       true, "andu"},
      {"Get-Item", true, "get-item"},
      // Anything not read for certain gives nothing.
      {"foo|bar", false, ""},
      {"(?i)abc", false, ""},
      {"(?=x)abc", false, ""},
      {"a(*ACCEPT)bc", false, ""},
      {"\\Qa.b\\E", false, ""},
      {"\\x41BC", false, ""},
      {"\\p{Lu}abc", false, ""},
      {"(a)\\1bc", false, ""},
      {"a{,3}bc", false, ""},
      {"a{x}bc", false, ""},
      {"[[:alpha:]]abc", false, ""},
      {"\\Kabc", false, ""},
      {"", false, ""},
      {"\\d+", false, ""},
  };
  // The pattern is streamed so a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(required_literal(c.pattern, c.ignore_case), c.literal) << c.pattern;
  }
}

// Every offset of a text with hits and near misses at every alignment, against a plain scan.
TEST(LiteralFinder, FindsWhatAPlainScanFinds) {
  std::string text;
  // Each round shifts the hits and near misses by one byte, so every alignment of the literal gets
  // tested.
  for (int k = 0; k < 40; ++k) {
    text += std::string(static_cast<size_t>(k), 'x') + "Foo\n" +
            std::string(static_cast<size_t>(k % 7), 'f') + "fO-foO" +
            "abcdefghijklmnopqrstuvwxyz0123\xC3\xB1";
  }
  // A hit at the very end tests the last possible offset.
  text += "foo";  // a hit that ends the text
  struct Case {
    std::string literal;
    bool fold;
  } cases[] = {{"foo", false},
               {"foo", true},
               {"f", true},
               {"o", false},
               {"fo-", true},
               {"abcdefghijklmnopqrstuvwxyz0123", false},
               {"z0123\xC3\xB1", false},
               {"foo\nf", true}};
  for (const auto& c : cases) {
    LiteralFinder finder(c.literal, c.fold);
    // The reference scan lowers only ASCII uppercase in the text, so a folding literal is expected
    // in lowercase.
    auto plain = [&](size_t from) {
      for (size_t i = from; i + c.literal.size() <= text.size(); ++i) {
        bool eq = true;
        for (size_t k = 0; k < c.literal.size() && eq; ++k) {
          char h = text[i + k];
          if (c.fold && h >= 'A' && h <= 'Z') h = static_cast<char>(h + 32);
          eq = h == c.literal[k];
        }
        if (eq) return i;
      }
      return LiteralFinder::npos;
    };
    // from runs up to one past the end, so starting at or beyond the end must give npos.
    for (size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(finder.find(text, from), plain(from)) << c.literal << " from " << from;
    }
    // A text one byte shorter than the literal never matches.
    EXPECT_EQ(finder.find(std::string_view(text.data(), c.literal.size() - 1)),
              LiteralFinder::npos);
  }
}

// A caseless literal may hold an ASCII letter only if no other character matches it.
TEST(RequiredLiteral, CaselessLettersLeftOutAreTheOnesOtherCharactersMatch) {
  std::string others;  // every character outside ASCII, on one line
  // Surrogates are skipped, and so are the three line breaks, so the whole text is one line.
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    bool breaks_line = cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!breaks_line && (cp < 0xD800 || cp > 0xDFFF)) base::append_utf8(others, cp);
  }
  std::set<char> matched;
  for (char c = 'a'; c <= 'z'; ++c) {
    std::string error;
    auto rx = LineRegex::compile(std::string(1, c), true, error);
    ASSERT_TRUE(rx) << error;
    // Returning false after the first insert stops the scan; a letter lands in matched when any
    // non-ASCII character matches it caselessly.
    rx->each_matching_line(others,
                           [&](size_t, std::string_view) { return !matched.insert(c).second; });
    // Both cases of a letter must be left out of a caseless literal exactly when some other
    // character matched it.
    for (char form : {c, static_cast<char>(c - 32)}) {
      EXPECT_EQ(required_literal(std::string(1, form), true).empty(), matched.count(c) == 1)
          << form;
    }
  }
  // Only k and s have such matches.
  EXPECT_EQ(matched, (std::set<char>{'k', 's'}));
}

// What the search reports for bytes, by the literal or not, is what matching each line of
// the decoded text on its own gives.
TEST(LineRegex, SearchOfBytesEqualsMatchingEachDecodedLine) {
  // Hits, separators and bytes outside ASCII (well-formed or not, some that look like parts
  // of a separator) at every distance from each other, across the scans' 16-byte blocks.
  std::string aligned, mixed;
  for (int k = 0; k < 40; ++k) {
    auto x = [](int n, char c) { return std::string(static_cast<size_t>(n), c); };
    // Each round moves the hit by one byte, across the 16-byte blocks.
    aligned += x(k, 'x') + "foo error 404\n";
    for (const char* odd : {"\xFF", "\x85", "\xA8", "\u00A0", "\u2019", "\xC3"}) {
      // Each odd byte or character sits at varying distances before and after the hits, next to
      // newlines, CR and the \x1c separator.
      mixed += x(k, 'x') + odd + x(40 - k, 'y') + "foo" + x(k % 19, 'z') + odd + "\n";
      mixed += x(k % 23, 'w') + "foo" + x(k, 'v') + odd + "\r" + odd + x(k, 'u') + "foo\x1c";
    }
  }
  const std::string texts[] = {
      "foo one\rbar foo\r\rfoo\r\nfoo",  // CR-only lines
      "foo\u0085 foo \u2028foo\u2029\x1c"
      "foo\x1d\x1e foo\x0b\x0c"
      "foo",
      "one\u0085two foo\u2028three\u2029four foo\x0b"
      "five\x0c six foo\x1e"
      "foo",
      "foo\r\x1c"
      "foo\r\x1d\r\x1e"
      "abc\r\x1c\x1c"
      "foo",  // CR before FS, GS, RS
      "\xFF"
      "foo\xC3\nx\xE2\x80"
      "foo\n\xF0\x9F\x98"
      "foo \xE2\x80\u0085"
      "foo\xE2\x80\n",
      "\uFFFD"
      "abc\n\xFF"
      "abc\nabc\n\xC3"
      "abc",  // U+FFFD, and bytes that read as it
      "\u212A"
      "elvin\n\u017Ftop\n\u00D1AND\u00DA\n\u00F1and\u00FA\nKELVIN STOP\n",
      "error 404\nerr  123\nerror\n123\nerr\u00A0"
      "555 x\nerror 12\nERROR 999\n",
      aligned,
      mixed,
      "",
  };
  // by_literal says whether the compiled regex is expected to carry a prefilter literal.
  struct Case {
    const char* pattern;
    bool ignore_case;
    bool by_literal;
  } cases[] = {
      {"foo", false, true},
      {"^foo", false, true},
      {"foo$", false, true},
      {"o\\s*$", false, true},
      {"fo+\\b", false, true},
      {"\\bfoo\\b", true, true},
      {"x{3}foo", false, true},
      {"err(or)?\\s+\\d{3}", false, true},
      {"err(or)?\\s+\\d{3}", true, true},
      {"kelvin", true, true},
      {"stop", true, true},
      {"\u00F1and\u00FA", true, true},
      {"\u00D1and\u00DA", false, true},
      {"\uFFFD"
       "abc",
       false, true},
      {"^abc$", false, true},
      {"\uFFFD"
       "foo",
       false, true},
      {"^\\s*$", false, false},
      {"\\d$", false, false},
      {"^(foo|abc)", false, false},
      {"(?i)^FOO$", false, false},
  };
  using Hits = std::vector<std::pair<size_t, std::string>>;
  for (const auto& c : cases) {
    std::string error;
    auto rx = LineRegex::compile(c.pattern, c.ignore_case, error);
    ASSERT_TRUE(rx) << c.pattern << ": " << error;
    EXPECT_EQ(rx->prefilter_literal() != "", c.by_literal) << c.pattern;
    // The scratch is built from the compiled regex and reused for every text.
    LineRegex::Scratch scratch(*rx);
    for (const auto& text : texts) {
      Hits expected, got;
      // The text is decoded with invalid bytes replaced, then split into lines, and each line is
      // matched on its own; a hit records its 1-based line number and the decoded line.
      auto lines = base::split_lines(base::decode_utf8_lossy(text));
      for (size_t i = 0; i < lines.size(); ++i) {
        bool hit = false;
        std::string one = lines[i] + "\n";  // a text of exactly that line
        // Returning false stops after the first hit, which is all a single-line text needs.
        rx->each_matching_line(one, [&](size_t, std::string_view) { return !(hit = true); });
        if (hit) expected.emplace_back(i + 1, lines[i]);
      }
      std::string raw = text;
      // The byte search gets the raw, undecoded bytes; returning true keeps it going so every hit
      // is collected.
      rx->each_matching_line_in_bytes(raw.data(), raw.size(), scratch,
                                      [&](size_t n, std::string_view s) {
                                        got.emplace_back(n, std::string(s));
                                        return true;
                                      });
      EXPECT_EQ(got, expected) << "pattern " << c.pattern << " on "
                               << ::testing::PrintToString(text);
    }
  }
}

TEST(SearchInFiles, FilesWithoutTheLiteralStillCountAndTheReadLimitHolds) {
  TempDir t;
  // The read limit that the file sizes below are measured against.
  const size_t limit = 400000;
  write_bytes(t / "none.txt", "nothing here\n");
  write_bytes(t / "hit.txt", "a\nb\nthe needle\n");
  write_bytes(t / "binary.txt", std::string("\0", 1) + "needle\n");
  write_bytes(t / "late_nul.txt", std::string(3000, 'x') + std::string("\0", 1) + "needle");
  // The newline falls at limit-7 and the first needle ends just inside the limit; the second
  // needle lies past it.
  write_bytes(t / "inside.txt", std::string(limit - 7, 'a') + "\nneedle" + "needle");
  // This needle starts three bytes before the limit and so crosses it.
  write_bytes(t / "across.txt", std::string(limit - 3, 'a') + "needle");
  Json r = search_in_files("needle", t.path().string(), "*", false, 0);
  // Five of the six files count as scanned, none.txt among them even though it lacks the literal.
  EXPECT_EQ(r["files_scanned"], 5);
  std::set<std::tuple<std::string, int, size_t>> got;
  for (auto& m : r["matches"]) {
    got.emplace(fs::path(m["file"].get<std::string>()).filename().string(), m["line"].get<int>(),
                m["text"].get<std::string>().size());
  }
  EXPECT_EQ(got, (std::set<std::tuple<std::string, int, size_t>>{
                     {"hit.txt", 3, 10}, {"late_nul.txt", 1, 300}, {"inside.txt", 2, 6}}));
}

}  // namespace
}  // namespace tavro_agent::tools
