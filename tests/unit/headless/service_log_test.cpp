// Where the service log goes: the machine-wide folder (made when missing), else the per-user
// folder when the machine-wide file cannot be made or opened; a link at the file is never
// followed, since the process may have more rights than the folder's owner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "support/temp_dir.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/config.h"
#include "tavro_agent/headless.h"

namespace tavro_agent {
namespace {

namespace fs = std::filesystem;

// Each case arranges the machine-wide folder before logging starts, then checks which file the
// line reached and that the file outside the folder is unchanged.
TEST(ServiceLog, MachineWideFolderElsePerUserFolderNeverThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& machine_dir, const fs::path& outside)> arrange;
    // When this is false, the line must land in the per-user log and carry a warning saying why.
    bool machine_wide;  // where the lines must go
  };
  const Case cases[] = {
      {"folder missing: made", [](const fs::path&, const fs::path&) {}, true},
      {"file present: appended",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d);
         testing::write_bytes(d / "service.log", "earlier line\n");
       },
       true},
      {"folder cannot be made",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d.parent_path());
         // A plain file stands where the folder belongs, so the folder cannot be created.
         testing::write_bytes(d, "a file where the folder should be");
       },
       false},
      {"file cannot be opened",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d / "service.log"); },
       false},
      {"symbolic link at the file",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_directories(d);
         // The link points at protected.txt; following it would overwrite "keep\n".
         fs::create_symlink(outside, d / "service.log");
       },
       false},
      {"dangling symbolic link at the file",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_directories(d);
         // The link target does not exist; following the link would create it, which the check for
         // nothing-here below rules out.
         fs::create_symlink(outside.parent_path() / "nothing-here", d / "service.log");
       },
       false},
      {"hard link at the file",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_directories(d);
         // A hard link shares protected.txt's contents, so any write through it would show up in
         // that file.
         fs::create_hard_link(outside, d / "service.log");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path outside = root / "protected.txt";
    testing::write_bytes(outside, "keep\n");
    testing::ScopedEnv pd("ProgramData", (root / "pd").string());
    testing::ScopedEnv local("LOCALAPPDATA", (root / "local").string());
    // Both environment variables are set first, so the reloaded config and the folders read next
    // fall under the temp root.
    reload_config_for_testing();
    const fs::path machine_dir = PROGRAM_DATA_DIR();
    c.arrange(machine_dir, outside);

    init_service_logging();
    base::logger("headless")->info("line for {}", c.name);

    const fs::path machine_log = machine_dir / "service.log";
    const fs::path user_log = APP_DIR() / "service.log";
    const fs::path used = c.machine_wide ? machine_log : user_log;
    ASSERT_TRUE(fs::is_regular_file(used));
    const std::string text = testing::read_bytes(used);
    // The line must carry a timestamp with milliseconds, the level and the logger name before the
    // message.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO tavro_agent\.headless: )"
                          "line for " +
                          std::string(c.name) + "\n");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    EXPECT_EQ(testing::read_bytes(outside), "keep\n");  // never written through a link
    EXPECT_FALSE(fs::exists(root / "nothing-here"));
    if (c.machine_wide) {
      EXPECT_FALSE(fs::exists(user_log));
    } else {
      // The fallback says why the machine-wide file was not used.
      EXPECT_NE(text.find("WARNING tavro_agent.headless: service log in "), std::string::npos);
    }
    if (std::string(c.name) == "file present: appended") {
      // rfind at position 0 checks that the file still begins with the earlier line, so the log
      // was appended to and not truncated.
      EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    }
  }
  // This reload runs after every ScopedEnv has been restored, so later tests see the usual config.
  reload_config_for_testing();
}

TEST(ServiceLog, AFileThatCannotBeOpenedLeavesTheLoggingAsItWas) {
  testing::TempDir root;
  ASSERT_TRUE(base::try_init_logging(root / "first.log"));
  fs::create_directories(root / "dir.log");
  std::string why;
  // Failing to open the new file reports the path in why and keeps the earlier log file in use, as
  // the write to first.log then shows.
  EXPECT_FALSE(base::try_init_logging(root / "dir.log", true, &why));
  EXPECT_NE(why.find("dir.log"), std::string::npos) << why;
  base::logger("headless")->info("still here");
  EXPECT_NE(testing::read_bytes(root / "first.log").find("still here"), std::string::npos);
}

}  // namespace
}  // namespace tavro_agent
