/*
 * Tests the shared repair pieces: the service-name rule, the megabyte rounding, the cleanup walk,
 * and the repair_group table checked against the catalogue. The walk tests build real trees in a
 * TempDir. The unreadable-folder test forks a child that drops to uid 65534 and reports its
 * verdict through its exit status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "support/catalogue.h"
#include "support/temp_dir.h"
#include "tavro_agent/tools/repair_common.h"

namespace tavro_agent::tools::repair {
namespace {

using base::Os;

// Surrounding whitespace is trimmed. After that, only letters, digits and ".", "_", "-" and "@"
// pass; any other byte, including non-ASCII, gives nullopt.
TEST(ServiceNameRule, AcceptsOnlyTheFixedCharactersAfterTrimming) {
  struct Case {
    const char* given;
    std::optional<std::string> accepted;
  } cases[] = {
      {"wuauserv", "wuauserv"},
      {"  sshd.service\n", "sshd.service"},
      {"getty@tty1.service", "getty@tty1.service"},
      {"com.apple.Foo_bar-2", "com.apple.Foo_bar-2"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {"a'b", std::nullopt},
      {"a\"b", std::nullopt},
      {"$svc", std::nullopt},
      {"a;b", std::nullopt},
      {"a(b)", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a`b", std::nullopt},
      {"servicio\xc3\xb1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_service_name(c.given), c.accepted) << c.given;
}

// bytes / 1048576 is rounded to one decimal with ties to even. For example, 52428 bytes is
// 0.04999, giving 0.0, and 52429 is 0.05000, giving 0.1.
TEST(FreedMb, MegabytesToOneDecimalWithTiesToEven) {
  struct Case {
    uintmax_t bytes;
    double mb;
  } cases[] = {
      {0, 0.0},       {1, 0.0},       {52428, 0.0},
      {52429, 0.1},   {262144, 0.2},  // exactly 0.25: Python's round gives 0.2
      {786432, 0.8},                  // exactly 0.75
      {1048576, 1.0}, {1572864, 1.5}, {10 * 1048576ull + 1, 10.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(freed_mb(c.bytes), c.mb) << c.bytes;
}

// Names are sorted because the walk's visiting order is not fixed.
std::vector<std::string> walk_names(const fs::path& root) {
  std::vector<std::string> seen;
  cleanup_walk(root, [&](const fs::path& p, fs::file_status) {
    seen.push_back(p.lexically_relative(root).string());
    return true;
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

// Links are reported as entries but never descended into, so outside/keep.txt never appears. A
// missing root simply yields nothing.
TEST(CleanupWalk, VisitsEveryDepthButNeverEntersAFolderLink) {
  testing::TempDir dir;
  fs::create_directories(dir / "root/a/b/c");
  fs::create_directories(dir / "outside");
  testing::write_bytes(dir / "root/a/b/c/deep.txt", "x");
  testing::write_bytes(dir / "root/top.txt", "x");
  testing::write_bytes(dir / "outside/keep.txt", "x");
  fs::create_directory_symlink(dir / "outside", dir / "root/link");
  fs::create_symlink(dir / "nowhere", dir / "root/dangling");
  EXPECT_EQ(walk_names(dir / "root"),
            (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/deep.txt", "dangling", "link",
                                      "top.txt"}));
  EXPECT_TRUE(walk_names(dir / "missing").empty());
}

TEST(CleanupWalk, VisitorCanStopTheWalk) {
  testing::TempDir dir;
  for (int i = 0; i < 5; ++i) testing::write_bytes(dir / ("f" + std::to_string(i)), "x");
  int visits = 0;
  // The second visit returns false (2 < 2), and no further entry is visited.
  cleanup_walk(dir.path(), [&](const fs::path&, fs::file_status) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// Root reads every folder, so the unreadable one is walked by a child that gave up root.
TEST(CleanupWalk, SkipsFoldersItCannotReadWithoutAWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  testing::TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "closed/inner");
  fs::create_directories(root / "open");
  testing::write_bytes(root / "open/f.txt", "x");
  testing::write_bytes(root / "closed/hidden.txt", "x");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "open").c_str(), 0755);
  ::chmod((root / "closed").c_str(), 0700);
  // Root can read every folder, so the unreadable case runs in a child that gives up root. The
  // child uses _exit so that its copy of the test state is not torn down.
  pid_t pid = ::fork();
  if (pid == 0) {
    // setgid has to come before setuid, because after dropping the uid the group can no longer be
    // changed; exit 3 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::set<std::string> seen;
    cleanup_walk(root, [&](const fs::path& p, fs::file_status) {
      seen.insert(p.lexically_relative(root).string());
      return true;
    });
    // "closed" itself is visited, but nothing inside it, and no error escapes the walk.
    std::set<std::string> expected{"closed", "open", "open/f.txt"};
    ::_exit(seen == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The expected rows are the catalogue entries from clear_temp_files up to, but not including,
// list_startup_items. On every platform the group must list the same twelve in the same order,
// with matching confirmation flags and descriptions.
TEST(RepairGroup, TwelveRowsMatchingTheCatalogueOnEveryPlatform) {
  std::vector<tools::ToolInfo> expected;
  bool in = false;
  for (const auto& info : testing::catalogue()) {
    if (info.name == "clear_temp_files") in = true;
    if (info.name == "list_startup_items") in = false;
    if (in) expected.push_back(info);
  }
  ASSERT_EQ(expected.size(), 12u);
  for (Os os : {Os::Windows, Os::MacOS, Os::Linux}) {
    auto rows = repair_group().load(os);
    ASSERT_EQ(rows.size(), 12u);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].name, expected[i].name);
      EXPECT_EQ(rows[i].requires_confirmation, expected[i].requires_confirmation);
      EXPECT_EQ(rows[i].description, expected[i].description);
    }
  }
}

// A missing or wrongly named argument throws ToolArgumentError before the tool runs. A present but
// invalid name reaches the tool and gets its own error result.
TEST(RepairGroup, RequiredNamesAreCheckedBeforeTheToolRuns) {
  auto rows = repair_group().load(Os::Linux);
  auto row = [&](const std::string& name) {
    return *std::find_if(rows.begin(), rows.end(),
                         [&](const ToolRow& r) { return r.name == name; });
  };
  EXPECT_THROW(row("restart_service").runner(Json::object()), base::ToolArgumentError);
  EXPECT_THROW(row("disable_service").runner(Json{{"name", "x"}}), base::ToolArgumentError);
  EXPECT_EQ(row("restart_service").runner(Json{{"service_name", "a b"}}),
            (Json{{"success", false}, {"error", "Nombre invalido"}}));
}

}  // namespace
}  // namespace tavro_agent::tools::repair
