/*
 * Checks the base text helpers. These are lossy UTF-8 decoding that replaces bad bytes with
 * U+FFFD, line-end normalisation for command output, and line splitting over the Unicode boundary
 * set. They also include Unicode-aware case, character classes, and counts and slices by code
 * point, plus JSON writing and truthiness that follow Python's rules.
 */
#include <gtest/gtest.h>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::base {
namespace {

TEST(Utf8Decoding, ReplacesIllFormedSequencesAsPythonDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                             // é stays
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                   // invalid byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                         // truncated sequence: one U+FFFD
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},                 // resumes at the failing byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // emoji stays
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
  };
  // The input is streamed on failure so the offending bytes show in the test log.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Decoding, CommandOutputNormalisesLineEnds) {
  // CRLF and a lone CR both become LF, and the trailing invalid byte becomes a single replacement
  // character.
  EXPECT_EQ(decode_output("a\r\nb\rc\n\xFF"), "a\nb\nc\n\xEF\xBF\xBD");
}

TEST(SplitLines, FollowsTheFullBoundarySet) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  // A final line break adds no empty line, while two breaks in a row give an empty line between
  // them; empty input gives no lines at all.
  EXPECT_EQ(split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("x\vy\fz\x1c" "w"), (V{"x", "y", "z", "w"}));
  EXPECT_EQ(split_lines("p\xC2\x85q\xE2\x80\xA8r\xE2\x80\xA9s"), (V{"p", "q", "r", "s"}));
  // With the second argument true, each line keeps its own terminator, and CRLF is kept as one
  // unit.
  EXPECT_EQ(split_lines("a\r\nb\n", true), (V{"a\r\n", "b\n"}));
}

TEST(UnicodeText, CaseAndClassesAreUnicodeAware) {
  EXPECT_EQ(to_lower("ÁRBOL Ñandú ÉÎ"), "árbol ñandú éî");
  EXPECT_TRUE(is_letter(U'ñ'));
  EXPECT_TRUE(is_letter(U'ж'));
  EXPECT_TRUE(is_number(U'٣'));
  EXPECT_FALSE(is_letter(U'-'));
  // Counts are in code points, not bytes: the emoji is one character though it is four bytes long.
  EXPECT_EQ(char_count("añ😀"), 3u);
  // Start 1 and count 2 are in characters, giving the ñ and the emoji.
  EXPECT_EQ(substr_chars("añ😀b", 1, 2), "ñ😀");
  EXPECT_EQ(tail_chars("añ😀b", 2), "😀b");
}

TEST(JsonDumps, WritesPythonsLayout) {
  Json j = Json::object();
  j["a"] = 1;
  j["b"] = Json::array({true, nullptr, "é😀"});
  j["c"] = Json::object();
  DumpOptions compact;
  EXPECT_EQ(dumps(j, compact), R"({"a": 1, "b": [true, null, "\u00e9\ud83d\ude00"], "c": {}})");
  DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(dumps(j, raw), "{\"a\": 1, \"b\": [true, null, \"é😀\"], \"c\": {}}");
  DumpOptions pretty;
  pretty.indent = 2;
  EXPECT_EQ(dumps(j, pretty),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    \"\\u00e9\\ud83d\\ude00\"\n  ],\n"
            "  \"c\": {}\n}");
  // Control characters below 0x20 are escaped, tab in its short form, while 0x7f passes through
  // unescaped.
  EXPECT_EQ(dumps(Json("tab\t\x01\x7f")), "\"tab\\t\\u0001\x7f\"");
}

TEST(JsonTruth, FollowsPythonsTruthValues) {
  // The false values are false, null, numeric zero, and the empty string, array and object. The
  // string "false" is not empty, so it is true.
  for (const char* f : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(truthy(Json::parse(f))) << f;
  for (const char* t : {"true", "1", "-1", "0.5", "\"x\"", "\"false\"", "[0]", "{\"a\":0}"})
    EXPECT_TRUE(truthy(Json::parse(t))) << t;
}

}  // namespace
}  // namespace tavro_agent::base
