/*
 * Tests the macOS repair tools with the platform set to MacOS and every command recorded by the
 * runner held in the MacRepair fixture. Root work goes through osascript with an admin line from
 * util::osascript_admin_line, so admin() builds expected argv the same way. User-domain launchctl
 * calls run directly against gui/<uid>. The cleanup tests remove files for real inside a TempRoots
 * home.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.h"
#include "support/fake_runner.h"
#include "tavro_agent/tools/mac/repair.h"

namespace tavro_agent::tools::mac {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::Os;
using base::ScopedPlatformForTesting;
using testing::give_to_nobody;
using testing::make_file;
using testing::ScopedFakeRunner;
using testing::TempRoots;
using util::CommandResult;
using Argv = std::vector<std::string>;

// This is the uid of the test process, which the tools use for the gui/<uid> domain.
const std::string kUid = std::to_string(::getuid());

// Building the expected argv with the same helper keeps the test independent of how the admin line
// is quoted.
Argv admin(const std::string& command) {
  return {"osascript", "-e", util::osascript_admin_line(command)};
}

// The fixture members are built before each test body, so the platform and the runner are already
// in place when any tool runs.
struct MacRepair : ::testing::Test {
  ScopedPlatformForTesting mac{Os::MacOS};
  ScopedFakeRunner fake;
};

// The user domain is kickstarted first without a password, and its 600-character output is cut to
// 500. When that fails with 113, the system domain is tried through the admin dialog. That attempt
// is the third recorded call, because the first test's call is still counted. Its output is stdout
// followed by stderr.
TEST_F(MacRepair, RestartServiceTriesTheUserDomainBeforeAskingForThePassword) {
  fake.fake.on("gui/" + kUid + "/com.example.agent", {0, "", std::string(600, 'k')});
  Json user = restart_service("com.example.agent");
  EXPECT_EQ(fake.fake.only_call().argv,
            (Argv{"launchctl", "kickstart", "-k", "gui/" + kUid + "/com.example.agent"}));
  EXPECT_EQ(fake.fake.only_call().timeout, 30);
  EXPECT_EQ(user, (Json{{"success", true}, {"exit_code", 0}, {"output", std::string(500, 'k')}}));

  fake.fake.on("gui/" + kUid + "/com.example.daemon", {113, "", "Could not find service"});
  fake.fake.on("system/com.example.daemon", {0, "out\n", "warn\n"});
  Json daemon = restart_service(" com.example.daemon ");
  auto calls = fake.fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].argv, admin("launchctl kickstart -k system/com.example.daemon"));
  EXPECT_EQ(calls[2].timeout, 30);
  EXPECT_EQ(daemon, (Json{{"success", true}, {"exit_code", 0}, {"output", "out\nwarn\n"}}));
}

// A cancelled password dialog returns exit 1 with osascript's stderr as output.
// disable_hibernation names the status elevated_exit_code, and a timed-out disable_service result
// carries no exit_code at all.
TEST_F(MacRepair, CancelledPasswordDialogIsAFailureWithOsascriptsText) {
  const CommandResult cancelled{1, "", "execution error: User canceled. (-128)"};
  fake.fake.otherwise(cancelled);
  EXPECT_EQ(restart_service("com.example.daemon"),
            (Json{{"success", false},
                  {"exit_code", 1},
                  {"output", "execution error: User canceled. (-128)"}}));
  EXPECT_EQ(flush_dns(), (Json{{"success", false},
                               {"exit_code", 1},
                               {"output", "execution error: User canceled. (-128)"}}));
  EXPECT_EQ(disable_hibernation(), (Json{{"success", false},
                                         {"elevated_exit_code", 1},
                                         {"output", "execution error: User canceled. (-128)"}}));
  fake.fake.otherwise({124, "", "timeout"});
  EXPECT_EQ(disable_service("com.example.daemon"),
            (Json{{"success", false}, {"service", "com.example.daemon"}, {"output", "timeout"}}));
}

// All three are fixed shell lines with only the checked name inserted, each with a 30 s timeout.
// "|| true" lets bootout fail without failing the line.
TEST_F(MacRepair, RootCommandsAreTheFixedLines) {
  fake.fake.otherwise({0, "OK\n", ""});
  flush_dns();
  disable_hibernation();
  disable_service("com.example.daemon");
  auto calls = fake.fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, admin("dscacheutil -flushcache; killall -HUP mDNSResponder; echo DONE"));
  EXPECT_EQ(
      calls[1].argv,
      admin("pmset -a hibernatemode 0; pmset -a standby 0; rm -f /var/vm/sleepimage; echo OK"));
  EXPECT_EQ(calls[2].argv, admin("launchctl disable system/com.example.daemon; launchctl bootout "
                                 "system/com.example.daemon || true; echo OK"));
  for (const auto& c : calls) EXPECT_EQ(c.timeout, 30);
}

// Only an empty name is refused. Any other name, spaces included, goes as a single argv element
// with no shell, with 15 s and an empty output on success.
TEST_F(MacRepair, StartupItemIsDisabledInTheUserDomainWhateverTheName) {
  EXPECT_EQ(set_startup_item_disabled(""), (Json{{"success", false}, {"error", "name vacio"}}));
  EXPECT_TRUE(fake.fake.calls().empty());
  fake.fake.otherwise({0, "", ""});
  Json r = set_startup_item_disabled("My Agent");
  EXPECT_EQ(fake.fake.only_call().argv,
            (Argv{"launchctl", "disable", "gui/" + kUid + "/My Agent"}));
  EXPECT_EQ(fake.fake.only_call().timeout, 15);
  EXPECT_EQ(r, (Json{{"success", true}, {"service", "My Agent"}, {"output", ""}}));
}

// Spaces, ";", quotes and an empty name are refused before any command runs.
TEST_F(MacRepair, RefusedNamesAndToolsWithoutEquivalent) {
  for (const char* bad : {"a b", "x;y", "'q'", ""}) {
    EXPECT_EQ(restart_service(bad), (Json{{"success", false}, {"error", "Nombre invalido"}}));
    EXPECT_EQ(disable_service(bad), (Json{{"success", false}, {"error", "Nombre invalido"}}));
  }
  EXPECT_EQ(run_dism_restorehealth(),
            (Json{{"success", false},
                  {"error", "Sin equivalente directo en macOS."},
                  {"suggestion",
                   "Para problemas del sistema, considera reiniciar en modo recovery (Cmd+R) y "
                   "ejecutar First Aid desde Disk Utility."}}));
  EXPECT_EQ(
      set_pagefile_size(true, std::nullopt, std::nullopt),
      (Json{{"success", false},
            {"error",
             "macOS gestiona el swap automaticamente; no es configurable como en Windows."}}));
  EXPECT_TRUE(fake.fake.calls().empty());
}

// diskutil verifyVolume / runs directly with 900 s. Exit 1 is a failure, and the 4100-character
// output is cut to 4000.
TEST_F(MacRepair, VerifyVolumeIsTheSystemFileCheck) {
  fake.fake.otherwise({1, "", std::string(4100, 'v')});
  Json r = run_sfc_scannow();
  EXPECT_EQ(fake.fake.only_call().argv, (Argv{"diskutil", "verifyVolume", "/"}));
  EXPECT_EQ(fake.fake.only_call().timeout, 900);
  EXPECT_EQ(
      r, (Json{{"success", false},
               {"exit_code", 1},
               {"output", std::string(4000, 'v')},
               {"note", "diskutil verifyVolume es el equivalente mas cercano a sfc /scannow."}}));
}

// ---- the cleanups, for real inside a temporary home ----------------------------------------

TEST_F(MacRepair, ClearTempFilesKeepsFolderLinksDanglingLinksAndOthersFiles) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to give a file to another user";
  // Unlike Linux, folder links and dangling links stay here. The three removals are a.db, to_file
  // and mine, and the result has no success key.
  TempRoots t;
  const fs::path caches = t.home() / "Library/Caches";
  make_file(caches / "com.app/a.db", 1048576);
  make_file(t.dir / "outside/keep.txt", 10);
  fs::create_symlink(t.dir / "outside/keep.txt", caches / "to_file");
  fs::create_directory_symlink(t.dir / "outside", caches / "to_folder");
  fs::create_symlink(t.dir / "gone", caches / "dangling");
  make_file(t.tmp() / "mine", 10);
  give_to_nobody(make_file(t.tmp() / "theirs", 10));
  Json r = clear_temp_files();
  EXPECT_EQ(r["removed_files"], 3);
  EXPECT_EQ(r["freed_mb"], 1.0);
  EXPECT_EQ(r["errors_sample"], Json::array());
  EXPECT_FALSE(r.contains("success"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(caches / "to_file")));
  EXPECT_TRUE(fs::is_symlink(caches / "to_folder"));
  EXPECT_TRUE(fs::is_symlink(caches / "dangling"));
  EXPECT_TRUE(fs::exists(t.dir / "outside/keep.txt"));
  EXPECT_TRUE(fs::exists(t.tmp() / "theirs"));
  EXPECT_FALSE(fs::exists(t.tmp() / "mine"));
}

TEST_F(MacRepair, EmptyRecycleBinEmptiesTheUsersTrash) {
  TempRoots t;
  EXPECT_EQ(empty_recycle_bin(),
            (Json{{"success", true}, {"freed_mb", 0}, {"note", "Sin papelera"}}));
  make_file(t.home() / ".Trash/old.pdf", 1048576);
  make_file(t.home() / ".Trash/Folder/inner/x.bin", 524288);
  Json r = empty_recycle_bin();
  EXPECT_EQ(r, (Json{{"success", true}, {"freed_mb", 1.5}, {"errors", 0}}));
  EXPECT_TRUE(fs::is_empty(t.home() / ".Trash"));
}

// Only the existing Safari folder is cleaned. The macOS table has no chromium entry and holds six
// targets, Chrome's first and Safari's last, with missing ones marked "skipped".
TEST_F(MacRepair, BrowserTableOffersSafariButNotChromium) {
  TempRoots t;
  make_file(t.home() / "Library/Caches/com.apple.Safari/Cache.db", 1048576);
  Json r = clear_browser_cache("safari");
  EXPECT_EQ(r, (Json{{"success", true},
                     {"freed_mb", 1.0},
                     {"targets",
                      {{{"path", (t.home() / "Library/Caches/com.apple.Safari").string()},
                        {"freed_mb", 1.0}}}}}));
  EXPECT_EQ(clear_browser_cache("chromium"),
            (Json{{"success", false}, {"error", "browser desconocido: chromium"}}));
  Json all = clear_browser_cache("all");
  ASSERT_EQ(all["targets"].size(), 6u);
  EXPECT_EQ(all["targets"][0], (Json{{"path", (t.home() / "Library/Caches/Google/Chrome").string()},
                                     {"status", "skipped"}}));
  EXPECT_EQ(all["targets"][5]["path"], (t.home() / "Library/Caches/com.apple.Safari").string());
}

// One target is listed per existing folder, each with its own freed_mb. 262144 bytes is exactly
// 0.25 MiB and reports 0.2 by ties-to-even. Files go but folders stay.
TEST_F(MacRepair, DiskCleanupReportsWhatWentPerExistingFolder) {
  TempRoots t;
  make_file(t.home() / "Library/Caches/a/b.cache", 1048576);
  make_file(t.home() / "Library/Logs/app.log", 524288);
  make_file(t.roots.mac_asl / "x.asl", 262144);
  Json r = run_disk_cleanup();
  EXPECT_EQ(r, (Json{{"success", true},
                     {"freed_mb", repair::freed_mb(1048576 + 524288 + 262144)},
                     {"targets",
                      {{{"path", (t.home() / "Library/Caches").string()}, {"freed_mb", 1.0}},
                       {{"path", (t.home() / "Library/Logs").string()}, {"freed_mb", 0.5}},
                       {{"path", t.roots.mac_asl.string()}, {"freed_mb", 0.2}}}}}));
  EXPECT_TRUE(fs::is_directory(t.home() / "Library/Caches/a"));
  EXPECT_FALSE(fs::exists(t.home() / "Library/Logs/app.log"));
}

}  // namespace
}  // namespace tavro_agent::tools::mac
