/*
 * Tests for find_files, search_in_files and the LineRegex that search uses. They build trees in a
 * TempDir and check which directories the walk prunes, how result caps and the truncated flag
 * behave, and how matches are numbered and clipped. The LineRegex tests search a whole text and
 * then each of its lines alone, across many kinds of line break, and require the two runs to
 * report the same line numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_regex.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

std::string P(const fs::path& p) { return p.string(); }

// Reduces result paths to bare file names, so assertions ignore both the absolute prefix and the
// walk order.
std::set<std::string> names_of(const Json& files) {
  std::set<std::string> out;
  for (auto& f : files) out.insert(fs::path(f.get<std::string>()).filename().string());
  return out;
}

TEST(FindFiles, PrunesIgnoredDirsAndLinksButSearchesSuchARoot) {
  TempDir t;
  write_bytes(t / "a.log", "");
  write_bytes(t / "src/b.log", "");
  write_bytes(t / "src/c.txt", "");
  write_bytes(t / "node_modules/d.log", "");
  write_bytes(t / "src/.git/e.log", "");
  write_bytes(t / "build/f.log", "");
  fs::create_directories(t / "elsewhere");
  // elsewhere is a real folder under the root, so g.log can be found through it directly.
  write_bytes(t / "elsewhere/g.log", "");
  fs::create_directory_symlink(t / "elsewhere", t / "src/linked");
  fs::create_symlink(t / "a.log", t / "src/h.log");  // a link to a file is a file
  Json r = find_files("*.log", P(t.path()), 200);
  // d.log, e.log and f.log are absent because node_modules, .git and build are not entered.
  EXPECT_EQ(names_of(r["files"]), (std::set<std::string>{"a.log", "b.log", "h.log", "g.log"}));
  EXPECT_EQ(r["truncated"], false);
  // The root's own files come before those of its subfolders.
  EXPECT_EQ(r["files"][0], P(t / "a.log"));
  // Started at an ignored folder, the walk still searches it; the pruning applies below the root.
  Json nm = find_files("*.log", P(t / "node_modules"), 200);
  EXPECT_EQ(names_of(nm["files"]), (std::set<std::string>{"d.log"}));
  // A file root comes back as the single result even though it fails the glob, and this result has
  // no truncated key.
  Json one = find_files("*.zzz", P(t / "a.log"), 200);
  EXPECT_EQ(one, Json::parse(R"({"success": true, "root": ")" + P(t / "a.log") +
                             R"(", "count": 1, "files": [")" + P(t / "a.log") + R"("]})"));
  EXPECT_EQ(find_files("*", P(t / "none"), 0)["error"], "No existe: " + P(t / "none"));
}

TEST(FindFiles, Caps) {
  TempDir t;
  for (int i = 0; i < 600; ++i) write_bytes(t / ("d" + std::to_string(i % 7)) / (std::to_string(i) + ".txt"), "");
  struct Case {
    int64_t max;
    size_t count;
    bool truncated;
  } cases[] = {{0, 500, true}, {1000, 500, true}, {600, 500, true}, {10, 10, true}, {-3, 1, true}};
  // 0 gives a limit of 500, anything above 500 is lowered to it, and a negative value is raised to
  // 1. With 600 files every case stops early, so truncated is always true.
  for (const auto& c : cases) {
    Json r = find_files("*", P(t.path()), c.max);
    EXPECT_EQ(r["count"], c.count) << c.max;
    EXPECT_EQ(r["truncated"], c.truncated) << c.max;
  }
  TempDir small;
  for (int i = 0; i < 5; ++i) write_bytes(small / (std::to_string(i) + ".txt"), "");
  // truncated turns true once the count reaches the cap, even when no further file exists.
  EXPECT_EQ(find_files("*", P(small.path()), 5)["truncated"], true);  // exactly the cap
  EXPECT_EQ(find_files("*", P(small.path()), 6)["truncated"], false);
}

TEST(SearchInFiles, MatchesCapsAndFailures) {
  TempDir t;
  write_bytes(t / "a.txt", "alpha\nBeta beta\r\ngamma\n");
  write_bytes(t / "b.md", "beta\n");
  write_bytes(t / "node_modules/x.txt", "beta\n");
  write_bytes(t / "long.txt", std::string(500, 'b') + "\n");
  Json r = search_in_files("beta", P(t.path()), "*.txt", false, 0);
  // Only a.txt and long.txt pass: node_modules/x.txt is pruned and b.md fails '*.txt'.
  EXPECT_EQ(r["files_scanned"], 2);
  EXPECT_EQ(r["count"], 1);
  EXPECT_EQ(r["matches"][0]["file"], P(t / "a.txt"));
  EXPECT_EQ(r["matches"][0]["line"], 2);
  // The reported text drops its CR LF ending, and 'Beta' does not stop the case-sensitive match on
  // the later 'beta'.
  EXPECT_EQ(r["matches"][0]["text"], "Beta beta");
  // An empty glob admits every file, and '^' anchors at the start of each line, not only at the
  // start of the file.
  Json ci = search_in_files("^BETA", P(t.path()), "", true, 0);
  EXPECT_EQ(ci["count"], 2);  // a.txt line 2 and b.md
  Json cut = search_in_files("b{400}", P(t.path()), "long.txt", false, 0);
  // A match on a 500-byte line reports only the first 300 bytes of that line.
  EXPECT_EQ(cut["matches"][0]["text"], std::string(300, 'b'));
  Json capped = search_in_files("a", P(t.path()), "*", false, 2);
  EXPECT_EQ(capped["count"], 2);
  // A cap of 2 stops at the second match and sets truncated.
  EXPECT_EQ(capped["truncated"], true);
  Json bad = search_in_files("(unclosed", P(t.path()), "*", false, 0);
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(base::starts_with(bad["error"].get<std::string>(), "Regex invalida: ")) << bad;
  // A bad pattern gives a failure with exactly two keys, success and error.
  EXPECT_EQ(bad.size(), 2u);
  EXPECT_EQ(search_in_files("x", P(t / "none"), "*", false, 0)["error"],
            "No existe: " + P(t / "none"));
  // A root that is a file is searched whatever the glob says.
  EXPECT_EQ(search_in_files("beta", P(t / "b.md"), "*.txt", false, 0)["count"], 1);
}

TEST(SearchInFiles, CapStopsInWalkOrderAndCountsScannedFiles) {
  TempDir t;
  // Thirty files with three matching lines each, so a cap of 10 falls inside the fourth file.
  for (int i = 0; i < 30; ++i) write_bytes(t / ("f" + std::to_string(i) + ".txt"), "hit\nhit\nhit\n");
  Json r = search_in_files("hit", P(t.path()), "*", false, 10);
  EXPECT_EQ(r["count"], 10);
  EXPECT_EQ(r["files_scanned"], 4);  // 3 + 3 + 3 + 1
  // The matches come file by file, in order, like a walk done one file at a time.
  std::string first = r["matches"][0]["file"];
  EXPECT_EQ(r["matches"][2]["file"], first);
  // Match 4 comes from the second file.
  EXPECT_NE(r["matches"][3]["file"], first);
}

// The whole-text search must report exactly the lines that match on their own.
TEST(LineRegex, WholeTextSearchEqualsLineByLine) {
  // The text mixes CR LF, lone CR, single control-byte and multi-byte separators, an empty line, a
  // blank-but-spaced line and a last line with no break.
  std::string text =
      "foo bar\r\nbar foo\rbaz\x1c"
      "foo\x0b  \xC2\x85"
      "end foo\xE2\x80\xA8x\n\nfoo\n  foo  \r\x1c" "foo\r\x1e\nlast";
  // The patterns probe anchors, '$' before each kind of break, '\s' and '\R' that could span a
  // break, dot-all, lookahead, '\A' and an inline flag that turns multiline off. Any of these
  // could match across lines on a whole-text search.
  const char* patterns[] = {"foo",      "^foo",    "foo$",     "bar\\s+foo", "o\\s*$",
                            "^\\s*$",   "",        "^",        "\\bfoo\\b",  "z.f",
                            "(?s)z.f",  "foo(?!.)", "\\Afoo",  "r\\Rb",      "[^a]foo",
                            "x$",       "^l",      "o\\s*+$",  "(?-m)^foo",  "\\s"};
  for (const char* p : patterns) {
    std::string error;
    auto rx = files_detail::LineRegex::compile(p, false, error);
    ASSERT_TRUE(rx) << p << ": " << error;
    std::vector<size_t> whole;
    // The search runs on a copy, so text stays unchanged for the line-by-line pass below.
    std::string copy = text;
    rx->each_matching_line(copy, [&](size_t n, std::string_view) {
      whole.push_back(n);
      return true;
    });
    std::vector<size_t> by_line;
    auto lines = base::split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      bool hit = false;
      std::string one = lines[i] + "\n";  // a text of exactly that line
      // The callback returns false after its first hit, so the scan of that one-line text can stop
      // there.
      rx->each_matching_line(one, [&](size_t, std::string_view) { return !(hit = true); });
      if (hit) by_line.push_back(i + 1);
    }
    // The whole-text numbers are one-based and must equal the indices of the matching lines plus
    // one.
    EXPECT_EQ(whole, by_line) << "pattern " << p;
  }
}

TEST(LineRegex, ReportsLineTextAndNumbersAcrossEverySeparator) {
  std::string error;
  auto rx = files_detail::LineRegex::compile("\\d", false, error);
  std::string text = "a\r\nb1\rc\x1d" "d2\xE2\x80\xA9" "e3";
  std::vector<std::pair<size_t, std::string>> got;
  rx->each_matching_line(text, [&](size_t n, std::string_view s) {
    got.emplace_back(n, std::string(s));
    return true;
  });
  // The line text comes back without its separator bytes.
  EXPECT_EQ(got, (std::vector<std::pair<size_t, std::string>>{{2, "b1"}, {4, "d2"}, {5, "e3"}}));
}

}  // namespace
}  // namespace tavro_agent::tools
