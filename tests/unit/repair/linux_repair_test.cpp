/*
 * Tests the Linux repair tools in two ways. The file cleanups run for real against a TempRoots
 * folder, so home and /tmp point into a temporary directory. The command tools go through
 * ScopedFakeRunner, which records each argv and timeout and returns a scripted result, and
 * ScopedFakePathProbe, which decides which executables look installed. Each test builds these
 * scope objects before calling a tool, so every command and file removal lands in them. The
 * expectations pin the exact JSON, the Spanish messages and the output truncation lengths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "fixtures.h"
#include "support/fake_path_probe.h"
#include "support/fake_runner.h"
#include "tavro_agent/tools/linux/repair.h"

namespace tavro_agent::tools::linux {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::give_to_nobody;
using testing::make_file;
using testing::ScopedFakePathProbe;
using testing::ScopedFakeRunner;
using testing::TempRoots;
using util::CommandResult;
using Argv = std::vector<std::string>;

// lstat gives the link's own size, the length of its stored target path, rather than the target's
// size. A missing path leaves st zeroed and yields 0.
uintmax_t link_size(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return static_cast<uintmax_t>(st.st_size);
}

// run_sudo_linux runs a bash login shell directly as root, else through sudo -n.
Argv as_root(const std::string& command) {
  // Mirrors how root commands reach the runner: bash -lc directly when the test already runs as
  // root, otherwise behind sudo -n so it never waits for a password.
  if (testing::is_root()) return {"/bin/bash", "-lc", command};
  return {"sudo", "-n", "/bin/bash", "-lc", command};
}

// ---- the cleanups, for real inside a temporary home ----------------------------------------

TEST(LinuxCleanup, ClearTempFilesDeletesOwnFilesAndLinksAndLeavesOthersAlone) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to give a file to another user";
  // TempRoots has to live until the asserts end, because its scope keeps the cleanup roots inside
  // the temporary folder.
  TempRoots t;
  const fs::path cache = t.home() / ".cache";
  make_file(cache / "a.bin", 1048576);
  make_file(cache / "sub/b.bin", 524288);
  make_file(cache / "sub/deeper/c.txt", 10);
  make_file(t.dir / "outside/keep.txt", 4096);
  // These three links point to a file, to nothing and to an outside folder. Each is removed as a
  // link, and the folder link is never followed, so outside/keep.txt survives.
  fs::create_symlink(cache / "a.bin", cache / "to_file");
  fs::create_symlink(t.dir / "gone", cache / "dangling");
  fs::create_directory_symlink(t.dir / "outside", cache / "to_folder");
  give_to_nobody(make_file(cache / "theirs.bin", 2048));
  make_file(t.tmp() / "t.bin", 524288);
  give_to_nobody(make_file(t.tmp() / "nobody.txt", 100));
  give_to_nobody(make_file(t.tmp() / "nobody_dir/theirs_inside.txt", 7));
  give_to_nobody(t.tmp() / "nobody_dir/theirs_inside.txt");
  // With both the folder and its file owned by nobody, neither is removed.
  give_to_nobody(t.tmp() / "nobody_dir");
  // The link sizes are read before the cleanup deletes the links, because the freed total includes
  // their lstat sizes.
  const uintmax_t links =
      link_size(cache / "to_file") + link_size(cache / "dangling") + link_size(cache / "to_folder");

  Json r = clear_temp_files();
  // Seven removals: a.bin, b.bin, c.txt, t.bin and the three links. Files owned by nobody are
  // passed over without adding an error, and folders are neither removed nor counted.
  EXPECT_EQ(r, (Json{{"removed_files", 7},
                     {"freed_mb", repair::freed_mb(1048576 + 524288 + 10 + 524288 + links)},
                     {"errors_sample", Json::array()}}));
  // 1048576 + 524288 + 10 + 524288 bytes plus a few link bytes is just over 2 MiB, which rounds to
  // 2.0.
  EXPECT_EQ(r["freed_mb"], 2.0);
  for (const char* gone :
       {"a.bin", "sub/b.bin", "sub/deeper/c.txt", "to_file", "dangling", "to_folder"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / gone))) << gone;
  }
  EXPECT_TRUE(fs::is_directory(cache / "sub/deeper"));  // folders stay
  EXPECT_TRUE(fs::exists(cache / "theirs.bin"));
  EXPECT_TRUE(fs::exists(t.dir / "outside/keep.txt"));  // never entered through the link
  EXPECT_TRUE(fs::exists(t.tmp() / "nobody.txt"));
  EXPECT_TRUE(fs::exists(t.tmp() / "nobody_dir/theirs_inside.txt"));
  EXPECT_FALSE(fs::exists(t.tmp() / "t.bin"));
}

// Removing entries under /proc/self/fdinfo fails, so this yields more failures than the result
// keeps. Only twenty are listed, each as "path: reason", and the walk still goes on to delete the
// cache file under home.
TEST(LinuxCleanup, ClearTempFilesListsTwentyFailuresAndGoesOn) {
  TempRoots t;
  // Thirty extra descriptors held for the whole test guarantee more than twenty fdinfo entries.
  testing::OpenDescriptors fds(30);
  // procfs entries are regular files of our own that no one may delete.
  auto roots = t.roots;
  roots.tmp = "/proc/self/fdinfo";
  repair::ScopedCleanupRootsForTesting scope(roots);
  make_file(t.home() / ".cache/x.bin", 1048576);
  Json r = clear_temp_files();
  EXPECT_EQ(r["removed_files"], 1);
  EXPECT_EQ(r["freed_mb"], 1.0);
  ASSERT_EQ(r["errors_sample"].size(), 20u);
  std::string first = r["errors_sample"][0];
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_TRUE(first.rfind("/proc/self/fdinfo/", 0) == 0) << first;
  EXPECT_NE(first.find(": "), std::string::npos);
}

// Here sizes follow links. The link to target.txt counts its 100 bytes, the folder link counts the
// outside folder's stat size, and the second 100 is the two 50-byte .trashinfo files. The dangling
// link cannot be sized, so it stays and gives errors 1, and the link targets themselves survive.
TEST(LinuxCleanup, EmptyRecycleBinEmptiesFilesThenInfo) {
  TempRoots t;
  const fs::path trash = t.home() / ".local/share/Trash";
  make_file(trash / "files/doc.txt", 1048576);
  make_file(trash / "files/folder/a/b.bin", 786432);
  make_file(trash / "files/folder/c.bin", 262144);
  make_file(t.dir / "outside/target.txt", 100);
  fs::create_symlink(t.dir / "outside/target.txt", trash / "files/link");
  fs::create_symlink(t.dir / "gone", trash / "files/dangling");
  fs::create_directory_symlink(t.dir / "outside", trash / "files/folder_link");
  // stat, not lstat, follows the folder link, and it is read before the call removes that link.
  struct stat outside {};
  ::stat((t.dir / "outside").c_str(), &outside);
  make_file(trash / "info/doc.txt.trashinfo", 50);
  make_file(trash / "info/folder.trashinfo", 50);
  Json r = empty_recycle_bin();
  EXPECT_EQ(r, (Json{{"success", true},
                     {"freed_mb", repair::freed_mb(1048576 + 786432 + 262144 + 100 + 100 +
                                                   static_cast<uintmax_t>(outside.st_size))},
                     {"errors", 1}}));
  // The dangling link fails on its size and stays; everything else is gone.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(trash / "files")) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"dangling"}));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_TRUE(fs::exists(t.dir / "outside/target.txt"));
}

// Without a Trash folder the result carries a note and freed_mb 0, with no errors key.
TEST(LinuxCleanup, EmptyRecycleBinWithoutTrash) {
  TempRoots t;
  EXPECT_EQ(empty_recycle_bin(),
            (Json{{"success", true}, {"freed_mb", 0}, {"note", "Sin papelera"}}));
}

// For Chrome the whole ~/.cache/google-chrome folder and the profile's Cache folder are cleared,
// each target with its own freed_mb. The link inside is deleted without touching chromium/x, and
// the folders themselves remain.
TEST(LinuxCleanup, ClearBrowserCacheByBrowserWithSkippedFolders) {
  TempRoots t;
  const fs::path h = t.home();
  make_file(h / ".cache/google-chrome/Default/Cache/data_1", 1048576);
  make_file(h / ".config/google-chrome/Default/Cache/f_000001", 524288);
  make_file(h / ".cache/chromium/x", 10);
  fs::create_symlink(h / ".cache/chromium/x", h / ".cache/google-chrome/link");
  // The browser name is lowercased first, so "CHROME" matches and the error for "Safari" quotes
  // "safari".
  Json r = clear_browser_cache("CHROME");
  EXPECT_EQ(r, (Json{{"success", true},
                     {"freed_mb", 1.5},
                     {"targets",
                      {{{"path", (h / ".cache/google-chrome").string()}, {"freed_mb", 1.0}},
                       {{"path", (h / ".config/google-chrome/Default/Cache").string()},
                        {"freed_mb", 0.5}}}}}));
  EXPECT_FALSE(fs::exists(h / ".cache/google-chrome/Default/Cache/data_1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h / ".cache/google-chrome/link")));
  EXPECT_TRUE(fs::is_directory(h / ".cache/google-chrome/Default/Cache"));
  EXPECT_TRUE(fs::exists(h / ".cache/chromium/x"));

  // With nullopt every browser in the table runs in order. A missing target gets status "skipped",
  // while a cleaned one has no status key, which the loop reads as "cleaned".
  Json all = clear_browser_cache(std::nullopt);
  std::vector<std::string> seen;
  for (const auto& rec : all["targets"]) {
    // substr drops the home path and its following slash, leaving a path relative to home.
    seen.push_back(rec["path"].get<std::string>().substr(h.string().size() + 1) + " " +
                   (rec.contains("status") ? rec["status"].get<std::string>() : "cleaned"));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                ".cache/google-chrome cleaned", ".config/google-chrome/Default/Cache cleaned",
                ".cache/chromium cleaned", ".config/chromium/Default/Cache skipped",
                ".cache/microsoft-edge skipped", ".config/microsoft-edge/Default/Cache skipped",
                ".cache/mozilla/firefox skipped"}));
  // The Chrome run left chromium/x in place, so only this all-browsers run removes it.
  EXPECT_FALSE(fs::exists(h / ".cache/chromium/x"));
  EXPECT_EQ(clear_browser_cache("Safari"),
            (Json{{"success", false}, {"error", "browser desconocido: safari"}}));
}

// ---- commands, through the fake runner -----------------------------------------------------

TEST(LinuxRepair, SystemctlToolsRunAsRootWithTheCheckedName) {
  // Each row holds a tool, the systemctl verb it must use, its timeout, and whether its failure
  // result carries exit_code.
  struct Case {
    Json (*fn)(std::string);
    const char* verb;
    double timeout;
    bool exit_code;
  } cases[] = {{&restart_service, "restart", 60, true},
               {&set_startup_item_disabled, "disable", 30, false},
               {&disable_service, "disable --now", 60, false}};
  for (const auto& c : cases) {
    ScopedFakeRunner fake;
    // The 900 'e' characters plus the message exceed 800 characters, so the result keeps the last
    // 800 and ends with "not found.".
    fake.fake.otherwise({1, "", std::string(900, 'e') + "Unit sshd.service not found."});
    // Spaces around the name are trimmed before it goes into the command line.
    Json r = c.fn(" sshd.service ");
    auto call = fake.fake.only_call();
    EXPECT_EQ(call.argv, as_root(std::string("systemctl ") + c.verb + " sshd.service"));
    EXPECT_EQ(call.timeout, c.timeout);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["service"], "sshd.service");
    EXPECT_EQ(r.contains("exit_code"), c.exit_code);
    EXPECT_EQ(r["output"].get<std::string>().size(), 800u);
    EXPECT_TRUE(r["output"].get<std::string>().ends_with("not found."));
  }
  // A fresh runner shows that rejected names never reach a command. set_startup_item_disabled
  // spells its error "name invalido", unlike "Nombre invalido" from the other two.
  ScopedFakeRunner fake;
  EXPECT_EQ(set_startup_item_disabled("my unit"),
            (Json{{"success", false}, {"error", "name invalido"}}));
  EXPECT_EQ(restart_service("a;reboot"), (Json{{"success", false}, {"error", "Nombre invalido"}}));
  EXPECT_EQ(disable_service("$(x)"), (Json{{"success", false}, {"error", "Nombre invalido"}}));
  EXPECT_TRUE(fake.fake.calls().empty());
}

// The runner's exit 124 and its text pass through unchanged as exit_code and output.
TEST(LinuxRepair, RestartTimeOutReportsTheReservedStatus) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({124, "", "timeout"});
  EXPECT_EQ(
      restart_service("cups"),
      (Json{{"success", false}, {"service", "cups"}, {"exit_code", 124}, {"output", "timeout"}}));
}

// debsums wins when both tools are present and runs directly, not as root, with 900 s. Its
// 5000-character output is cut to 4000, and exit 2 means failure. With only rpm, exit 1 still
// counts as success, since rpm -Va just lists changed files. With neither tool, an error comes
// back without any command, leaving two calls in total.
TEST(LinuxRepair, SystemFileCheckWithDebsumsRpmOrNeither) {
  ScopedFakeRunner fake;
  ScopedFakePathProbe path;
  fake.fake.otherwise({2, std::string(5000, 'd'), ""});
  path.probe.executables = {"/usr/bin/debsums", "/usr/bin/rpm"};
  Json deb = run_sfc_scannow();
  EXPECT_EQ(fake.fake.only_call().argv, (Argv{"debsums", "-s"}));
  EXPECT_EQ(fake.fake.only_call().timeout, 900);
  EXPECT_EQ(deb["success"], false);
  EXPECT_EQ(deb["output"].get<std::string>().size(), 4000u);
  EXPECT_EQ(deb["note"], "debsums -s verifica checksums de ficheros de paquetes .deb.");

  path.probe.executables = {"/usr/bin/rpm"};
  fake.fake.otherwise({1, "", "S.5....T.  c /etc/ssh/sshd_config"});
  Json rpm = run_sfc_scannow();
  // back() is used because the runner now holds the debsums call as well.
  EXPECT_EQ(fake.fake.calls().back().argv, (Argv{"rpm", "-Va"}));
  EXPECT_EQ(rpm, (Json{{"success", true},
                       {"exit_code", 1},
                       {"output", "S.5....T.  c /etc/ssh/sshd_config"},
                       {"note", "rpm -Va lista ficheros de paquetes modificados."}}));

  path.probe.executables.clear();
  EXPECT_EQ(
      run_sfc_scannow(),
      (Json{{"success", false},
            {"error", "Sin equivalente: instala 'debsums' (Debian) o usa 'rpm -Va' (RHEL)."}}));
  EXPECT_EQ(fake.fake.calls().size(), 2u);
}

// resolvectl is preferred over systemd-resolve, and both run as root with "; echo OK" and a 30 s
// timeout. With neither present, an error returns without a call, so the count stays at two.
TEST(LinuxRepair, FlushDnsPrefersResolvectl) {
  ScopedFakeRunner fake;
  ScopedFakePathProbe path;
  fake.fake.otherwise({0, "OK\n", ""});
  path.probe.executables = {"/usr/bin/resolvectl", "/usr/bin/systemd-resolve"};
  EXPECT_EQ(flush_dns(), (Json{{"success", true}, {"exit_code", 0}, {"output", "OK\n"}}));
  EXPECT_EQ(fake.fake.calls().back().argv, as_root("resolvectl flush-caches; echo OK"));
  EXPECT_EQ(fake.fake.calls().back().timeout, 30);
  path.probe.executables = {"/usr/bin/systemd-resolve"};
  flush_dns();
  EXPECT_EQ(fake.fake.calls().back().argv, as_root("systemd-resolve --flush-caches; echo OK"));
  path.probe.executables.clear();
  EXPECT_EQ(flush_dns(),
            (Json{{"success", false},
                  {"error", "No hay systemd-resolved; la caché DNS depende del resolver."}}));
  EXPECT_EQ(fake.fake.calls().size(), 2u);
}

// A failed root command reports its status under elevated_exit_code, not exit_code.
TEST(LinuxRepair, DisableHibernationMasksTheSleepTargets) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({1, "", "Failed to mask unit: Access denied"});
  EXPECT_EQ(disable_hibernation(), (Json{{"success", false},
                                         {"elevated_exit_code", 1},
                                         {"output", "Failed to mask unit: Access denied"}}));
  EXPECT_EQ(fake.fake.only_call().argv,
            as_root("systemctl mask sleep.target suspend.target hibernate.target "
                    "hybrid-sleep.target; echo OK"));
}

// The package step runs first, then the journal vacuum, then clear_temp_files as user_cache.
// apt-get is chosen over dnf when both are present, with 300 s for packages and 120 s for
// journalctl. A failing dnf is recorded as {"dnf": false} with success still true. With no tools,
// system is an empty array.
TEST(LinuxRepair, DiskCleanupRunsThePackageToolThenTheJournalThenTheTempFiles) {
  TempRoots t;
  make_file(t.tmp() / "old.log", 1048576);
  ScopedFakeRunner fake;
  ScopedFakePathProbe path;
  fake.fake.otherwise({0, "OK\n", ""});
  // Only the dnf line fails; every other command exits 0 with "OK".
  fake.fake.on("dnf clean all", {1, "", "error"});
  struct Case {
    std::set<std::string> installed;
    std::vector<std::pair<std::string, double>> commands;
    Json system;
  } cases[] = {
      {{"/usr/bin/apt-get", "/usr/bin/dnf", "/usr/bin/journalctl"},
       {{"apt-get clean && apt-get autoremove -y; echo OK", 300},
        {"journalctl --vacuum-time=7d", 120}},
       {{{"apt", true}}, {{"journal", "vacuum-7d"}}}},
      {{"/usr/bin/dnf"}, {{"dnf clean all; echo OK", 300}}, {{{"dnf", false}}}},
      {{"/usr/bin/journalctl"},
       {{"journalctl --vacuum-time=7d", 120}},
       {{{"journal", "vacuum-7d"}}}},
      {{}, {}, Json::array()},
  };
  // Only the first case finds old.log, because the first cleanup deletes it.
  bool first = true;
  for (const auto& c : cases) {
    path.probe.executables = c.installed;
    // The runner keeps earlier cases' calls, so counting from before isolates this case's
    // commands.
    size_t before = fake.fake.calls().size();
    Json r = run_disk_cleanup();
    auto calls = fake.fake.calls();
    ASSERT_EQ(calls.size() - before, c.commands.size());
    for (size_t i = 0; i < c.commands.size(); ++i) {
      EXPECT_EQ(calls[before + i].argv, as_root(c.commands[i].first));
      EXPECT_EQ(calls[before + i].timeout, c.commands[i].second);
    }
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["system"], c.system);
    EXPECT_EQ(r["user_cache"]["removed_files"], first ? 1 : 0);
    EXPECT_EQ(r["user_cache"]["freed_mb"], first ? 1.0 : 0.0);
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // The key order success, user_cache, system is part of the result.
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "user_cache", "system"}));
    first = false;
  }
}

// Both tools return fixed messages and run nothing.
TEST(LinuxRepair, NoEquivalentTools) {
  ScopedFakeRunner fake;
  EXPECT_EQ(
      run_dism_restorehealth(),
      (Json{{"success", false},
            {"error", "Sin equivalente directo en Linux."},
            {"suggestion", "Reinstala paquetes dañados con el gestor (apt/dnf reinstall)."}}));
  EXPECT_EQ(
      set_pagefile_size(false, 1, 2),
      (Json{{"success", false},
            {"error",
             "El swap en Linux se gestiona con swapon/zram o /etc/fstab, no como en Windows."},
            {"suggestion", "Para crear swap: fallocate -l <N>G /swapfile && mkswap && swapon."}}));
  EXPECT_TRUE(fake.fake.calls().empty());
}

}  // namespace
}  // namespace tavro_agent::tools::linux
