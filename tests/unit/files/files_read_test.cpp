/*
 * Unit tests for the file tools that read: path resolution, the line window and byte cap of
 * read_file, the binary sniff that read_file and search_in_files share, path_info, the order
 * list_directory gives, and ShellPattern glob matching. Most tests build fixtures in a TempDir and
 * call the tool functions directly. The helper run instead goes through the registry row, so the
 * conversion of JSON arguments is also exercised. The path test moves the working directory and
 * puts it back at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// Turns a path into the plain string form that the tools take as an argument and echo back in
// their results.
std::string P(const fs::path& p) { return p.string(); }

// Runs a file tool through its row, the way the registry calls it.
Json run(const std::string& tool, const Json& args) {
  // Searches the rows built for the OS that base::current_os reports. The first row whose name
  // matches runs, and an unknown name throws instead of returning a result.
  for (auto& row : file_tool_rows(base::current_os())) {
    if (row.name == tool) return row.runner(args);
  }
  throw std::runtime_error("no such tool " + tool);
}

TEST(FilePaths, ResolveTildeRelativeDotsAndLinks) {
  TempDir t;
  fs::create_directories(t / "real/sub");
  // The link lets one case check that a link in the middle of a path resolves to its target.
  fs::create_directory_symlink(t / "real", t / "link");
  // HOME points at the temp dir, so '~' expands to it.
  ScopedEnv home("HOME", P(t.path()));
  auto cwd = fs::current_path();
  // Relative inputs resolve against the working directory, so the test moves it into the temp dir
  // and restores it at the end.
  fs::current_path(t.path());
  EXPECT_EQ(files_detail::resolve_path("~/real/sub"), t / "real/sub");
  EXPECT_EQ(files_detail::resolve_path("~"), t.path());
  EXPECT_EQ(files_detail::resolve_path("real/./sub/../sub"), t / "real/sub");
  // 'missing' does not exist, yet 'missing/..' still collapses and 'link' still becomes 'real', so
  // the result can name a path that is not there.
  EXPECT_EQ(files_detail::resolve_path("link/sub/missing/../x"), t / "real/sub/x");
  // An empty path resolves to the working directory itself.
  EXPECT_EQ(files_detail::resolve_path(""), t.path());
  fs::current_path(cwd);
}

TEST(ReadFile, WindowsTotalsAndTruncation) {
  TempDir t;
  write_bytes(t / "five.txt", "l1\nl2\r\nl3\rl4\x0bl5\n");
  struct Case {
    int64_t offset, max_lines;
    std::string content;
    int64_t start, end;
    bool truncated;
  } cases[] = {
      {0, 2000, "l1\nl2\nl3\nl4\nl5", 1, 5, false},
      {1, 2, "l2\nl3", 2, 3, true},
      {3, 2, "l4\nl5", 4, 5, false},
      {10, 5, "", 11, 10, false},  // past the end
      {-4, 0, "l1", 1, 1, true},   // raised to 0 and 1
  };
  for (const auto& c : cases) {
    // The selected lines are joined with LF whatever their original ending, which is why the CR LF
    // and CR lines come back as plain 'l2\nl3'.
    Json r = read_file(P(t / "five.txt"), c.offset, c.max_lines);
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["content"], c.content);
    EXPECT_EQ(r["start_line"], c.start);
    EXPECT_EQ(r["end_line"], c.end);
    // total_lines counts the whole file for every window, even for a window past the end.
    EXPECT_EQ(r["total_lines"], 5);
    EXPECT_EQ(r["truncated"], c.truncated);
  }
  // Numbers arrive as floats or text through the binding; other text is refused.
  Json r = run("read_file", {{"path", P(t / "five.txt")}, {"offset", "1"}, {"max_lines", 1.9}});
  EXPECT_EQ(r["content"], "l2");
  // Text that is not a number makes the runner throw instead of returning a failure result.
  EXPECT_THROW(run("read_file", {{"path", P(t / "five.txt")}, {"offset", "uno"}}), std::exception);
}

TEST(ReadFile, OnlyTheFirst400000BytesAreDecoded) {
  TempDir t;
  // 399999 bytes of short lines, then a two-byte letter cut by the border, then more lines.
  std::string body;
  while (body.size() < 399990) body += "abcdefghi\n";
  // 39999 ten-byte lines fill 399990 bytes, and nine 'x' bytes bring the total to 399999. The
  // two-byte letter therefore starts on the last byte inside the 400000-byte cap, and its second
  // byte falls outside.
  body.resize(399999, 'x');
  body += "\xC3\xA9tail\nmore\n";
  write_bytes(t / "big.txt", body);
  Json r = read_file(P(t / "big.txt"), 0, 1000000);
  EXPECT_EQ(r["truncated"], true);
  // Only the decoded prefix is counted: 39999 full lines plus the 'x' line holding the cut letter
  // make 40000. 'tail' and 'more' are never seen.
  EXPECT_EQ(r["total_lines"], 40000);
  std::string content = r["content"];
  // The lone first byte of the cut letter decodes as U+FFFD instead of failing the read.
  EXPECT_EQ(content.substr(content.size() - 3), "\xEF\xBF\xBD");
}

TEST(BinarySniff, ReadRefusesWithin4096SearchWithin2048) {
  struct Case {
    size_t nul_at;
    bool read_ok;
    bool searched;
  } cases[] = {{100, false, false}, {3000, false, true}, {5000, true, true}};
  for (const auto& c : cases) {
    TempDir t;
    std::string bytes(6000, 'a');
    bytes[c.nul_at] = '\0';
    // The needle sits at byte 10, before every NUL position, so any file that is scanned gives
    // exactly one match.
    bytes.replace(10, 6, "needle");
    write_bytes(t / "f.dat", bytes);
    SCOPED_TRACE(c.nul_at);
    Json r = read_file(P(t / "f.dat"), 0, 10);
    EXPECT_EQ(r["success"], c.read_ok);
    if (!c.read_ok) {
      // The message gives the full file size of 6000 bytes, not the size of the sniffed prefix.
      EXPECT_EQ(r["error"], "El fichero parece binario (6000 bytes); no se muestra como texto.");
    }
    Json s = search_in_files("needle", P(t.path()), "*", false, 0);
    // A file skipped as binary adds nothing to files_scanned or to count.
    EXPECT_EQ(s["files_scanned"], c.searched ? 1 : 0);
    EXPECT_EQ(s["count"], c.searched ? 1 : 0);
  }
}

TEST(ReadFile, Failures) {
  TempDir t;
  // A missing path and a directory each get their own error text, which names the path as given.
  EXPECT_EQ(read_file(P(t / "nope"), 0, 10)["error"], "No existe: " + P(t / "nope"));
  EXPECT_EQ(read_file(P(t.path()), 0, 10)["error"],
            "Es un directorio, no un fichero: " + P(t.path()));
}

TEST(PathInfo, ExistingAndMissing) {
  TempDir t;
  write_bytes(t / "a.txt", "12345");
  Json r = path_info(P(t / "a.txt"));
  EXPECT_EQ(r["exists"], true);
  EXPECT_EQ(r["type"], "file");
  EXPECT_EQ(r["size_bytes"], 5);
  // Only the length of modified is checked, since its value depends on the clock.
  EXPECT_EQ(r["modified"].get<std::string>().size(), 19u);
  EXPECT_EQ(path_info(P(t.path()))["type"], "dir");
  Json m = path_info(P(t / "missing"));
  // A missing path is not a failure. success stays true, and the result holds exactly three keys,
  // with no type, size or time.
  EXPECT_EQ(m, Json::parse(R"({"success": true, "path": ")" + P(t / "missing") +
                           R"(", "exists": false})"));
}

TEST(ListDirectory, DirectoriesFirstCaseInsensitiveHiddenSkipped) {
  TempDir t;
  write_bytes(t / "b.txt", "xy");
  write_bytes(t / "A.txt", "");
  write_bytes(t / ".hidden", "");
  fs::create_directory(t / "Zdir");
  fs::create_directory(t / "adir");
  // A link to a directory sorts and reports as a directory.
  fs::create_directory_symlink(t / "adir", t / "mlink");
  Json r = list_directory(P(t.path()), false);
  std::vector<std::string> names;
  for (auto& e : r["entries"]) names.push_back(e["name"]);
  // Directories come first, then files, and each group sorts without regard to case, so 'adir'
  // precedes 'Zdir' and 'A.txt' precedes 'b.txt'. '.hidden' is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"adir", "mlink", "Zdir", "A.txt", "b.txt"}));
  // Directories carry a null size, not zero.
  EXPECT_EQ(r["entries"][0]["size_bytes"], nullptr);
  EXPECT_EQ(r["entries"][1]["type"], "dir");
  EXPECT_EQ(r["entries"][4]["size_bytes"], 2);
  // Passing true includes hidden entries: the five above plus '.hidden' make 6.
  EXPECT_EQ(list_directory(P(t.path()), true)["count"], 6);
  EXPECT_EQ(list_directory(P(t / "b.txt"), false)["error"], "No es un directorio: " + P(t / "b.txt"));
}

TEST(ShellPattern, Rules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.log", "a.log", true},     {"*.log", "a.log.1", false}, {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},   {"[ab]*", "beta", true},     {"[!ab]*", "beta", false},
      {"[!ab]*", "cat", true},      {"[a-c]x", "bx", true},      {"[a-c]x", "dx", false},
      {"[x", "[x", true},           {"*", ".hidden", true},      {"*.LOG", "a.log", false},
      {"é?", "éa", true},           {"[]]", "]", true},          {"a*b*c", "aXbYbZc", true},
  };
  // The cases cover: '*' stops at the end of the name; an unclosed '[' is matched literally; '*'
  // matches a leading dot; '!' negates a set; a ']' first in a set is literal; matching is
  // case-sensitive by default.
  for (const auto& c : cases) {
    EXPECT_EQ(files_detail::ShellPattern(c.pattern).matches(c.name), c.match)
        << c.pattern << " " << c.name;
  }
  // Under the Windows override matching ignores case, so the pattern refused above now matches.
  base::ScopedPlatformForTesting win(base::Os::Windows);
  EXPECT_TRUE(files_detail::ShellPattern("*.LOG").matches("a.log"));
}

}  // namespace
}  // namespace tavro_agent::tools
