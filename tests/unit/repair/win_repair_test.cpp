/*
 * Tests the Windows repair tools with the platform forced to Windows and a fake command runner.
 * The runner records each call's argv and time-out and answers with a scripted CommandResult.
 * Registry tools work on an in-memory registry, and file deletions run for real inside temporary
 * folders. Elevated tools go through Start-Process -Verb RunAs and print an EXIT= line. The tool
 * turns that line into elevated_exit_code, and only that value, together with PowerShell's own
 * code, decides success.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/fake_runner.h"
#include "tavro_agent/platform/standin/in_memory_registry.h"
#include "tavro_agent/tools/win/repair.h"

namespace tavro_agent::tools::win {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::Os;
using base::ScopedPlatformForTesting;
using platform::RegistryHive;
using testing::make_file;
using testing::ScopedFakeRunner;
using testing::TempRoots;
using util::CommandResult;
using Argv = std::vector<std::string>;

// The same Run key path is used under both hives, so one name can exist twice and the lookup order
// matters.
const std::string kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Builds the exact argv a PowerShell tool must produce, with util::kPowerShellUtf8Output put
// before the script. The tests compare the whole vector, so any change to a flag or its order
// fails them.
Argv powershell(const std::string& script) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
          util::kPowerShellUtf8Output + script};
}

// How the elevated scripts that must not hide a failure begin and end.
const std::string kStop = "$ErrorActionPreference = 'Stop'; try { ";
// The catch writes the exception text to the __ERR__ placeholder path and exits with 1, so the
// elevated run reports exit code 1. disable_service swaps the placeholder for a real temporary
// file; the raw script extracted in PagefileSizes still contains it.
const std::string kCatch =
    " } catch { $_.Exception.Message | Out-File -LiteralPath '__ERR__' -Encoding UTF8; exit 1 }";

// Each test sees Windows as the platform and a fresh fake runner; fake.fake is the recorder that
// holds the calls and answers.
struct WinRepair : ::testing::Test {
  ScopedPlatformForTesting win{Os::Windows};
  ScopedFakeRunner fake;
};

TEST_F(WinRepair, RestartServiceRunsRestartServiceWithTheName) {
  // otherwise answers every later call with this result until it is set again.
  fake.fake.otherwise({0, "", ""});
  // The name is trimmed, so " Spooler " becomes 'Spooler'. On success error is null, and output is
  // the command's standard output.
  EXPECT_EQ(restart_service(" Spooler "),
            (Json{{"success", true}, {"exit_code", 0}, {"output", ""}, {"error", nullptr}}));
  EXPECT_EQ(fake.fake.only_call().argv, powershell("Restart-Service -Name 'Spooler' -Force"));
  EXPECT_EQ(fake.fake.only_call().timeout, 60);
  // A non-zero code yields success false, with exit_code, stdout as output and stderr as error
  // kept as given.
  fake.fake.otherwise({1, "partial", "Restart-Service : Cannot open Spooler service"});
  EXPECT_EQ(restart_service("Spooler"),
            (Json{{"success", false},
                  {"exit_code", 1},
                  {"output", "partial"},
                  {"error", "Restart-Service : Cannot open Spooler service"}}));
}

TEST_F(WinRepair, ServiceNamesOutsideTheRuleRunNothing) {
  // Spaces, quotes, $, ; and parentheses, along with empty and blank names, are refused before any
  // PowerShell is built.
  for (const char* bad : {"a b", "a'b", "a\"b", "$x", "a;b", "a(b)", "", "  "}) {
    EXPECT_EQ(restart_service(bad),
              (Json{{"success", false}, {"error", "Nombre de servicio invalido"}}))
        << bad;
    EXPECT_EQ(disable_service(bad),
              (Json{{"success", false}, {"error", "Nombre de servicio invalido"}}))
        << bad;
  }
  // No call recorded means each refusal happened before the runner was reached.
  EXPECT_TRUE(fake.fake.calls().empty());
}

// The name match ignores case ("onedrive" finds "OneDrive"), and HKCU is searched before HKLM. A
// call removes at most one entry, and the name is reported as the caller gave it.
TEST_F(WinRepair, StartupItemIsDeletedFromTheUsersRunKeyFirst) {
  platform::InMemoryRegistry reg;
  platform::ScopedRegistryForTesting scope(reg);
  reg.set(RegistryHive::CurrentUser, kRun, "OneDrive", "C:\\od.exe");
  reg.set(RegistryHive::LocalMachine, kRun, "OneDrive", "C:\\od.exe");
  reg.set(RegistryHive::LocalMachine, kRun, "Vendor", "C:\\v.exe");
  EXPECT_EQ(set_startup_item_disabled("onedrive"),
            (Json{{"success", true}, {"removed_from", "HKCU\\" + kRun}, {"name", "onedrive"}}));
  EXPECT_FALSE(reg.has(RegistryHive::CurrentUser, kRun, "OneDrive"));
  EXPECT_TRUE(reg.has(RegistryHive::LocalMachine, kRun, "OneDrive"));
  // Vendor exists only under HKLM, so the search falls through to the machine hive.
  EXPECT_EQ(set_startup_item_disabled("Vendor")["removed_from"], "HKLM\\" + kRun);
  EXPECT_EQ(set_startup_item_disabled("Nada"),
            (Json{{"success", false}, {"error", "No encontrado en claves Run: Nada"}}));
  // From here every delete fails. The next OneDrive lookup finds only the HKLM copy, because
  // HKCU's was removed above. The error names the key without a hive prefix.
  reg.fail_deletes_with("Acceso denegado.");
  EXPECT_EQ(
      set_startup_item_disabled("OneDrive"),
      (Json{{"success", false}, {"error", "Sin permisos para " + kRun + ": Acceso denegado."}}));
  EXPECT_TRUE(reg.has(RegistryHive::LocalMachine, kRun, "OneDrive"));
  // Backslashes, slashes, double quotes and the empty name are refused as invalid.
  for (const char* bad : {"", "a\\b", "a/b", "a\"b"}) {
    EXPECT_EQ(set_startup_item_disabled(bad),
              (Json{{"success", false}, {"error", "Nombre invalido"}}));
  }
  // Registry work goes through the platform registry, never the command runner.
  EXPECT_TRUE(fake.fake.calls().empty());
}

// Each case gives the program and time-out, the runner's answer, and the output the tool must
// report. sfc keeps 4000 of 4500 characters, and the recycle bin keeps 1000 of 1200. flush_dns
// keeps all 5000, so no limit applies at that size. With empty stdout, stderr becomes the output
// ("no admin", "denied"). On success, sfc's stderr "x" is dropped because stdout is not empty.
TEST_F(WinRepair, SystemProgramsWithTheirLimitsAndOutputRules) {
  struct Case {
    Json (*fn)();
    Argv argv;
    double timeout;
    CommandResult answer;
    std::string output;
  } cases[] = {
      {&run_sfc_scannow,
       {"sfc", "/scannow"},
       1800,
       {0, std::string(4500, 's'), "x"},
       std::string(4000, 's')},
      {&run_sfc_scannow, {"sfc", "/scannow"}, 1800, {1, "", "no admin"}, "no admin"},
      {&run_dism_restorehealth,
       {"DISM", "/Online", "/Cleanup-Image", "/RestoreHealth"},
       1800,
       {87, "Error: 87", ""},
       "Error: 87"},
      {&flush_dns,
       {"ipconfig", "/flushdns"},
       15,
       {0, std::string(5000, 'f'), ""},
       std::string(5000, 'f')},
      {&flush_dns, {"ipconfig", "/flushdns"}, 15, {1, "", "denied"}, "denied"},
      {&empty_recycle_bin,
       powershell("Clear-RecycleBin -Force -ErrorAction SilentlyContinue; Write-Output 'OK'"),
       60,
       {0, std::string(1200, 'r'), ""},
       std::string(1000, 'r')},
  };
  for (const auto& c : cases) {
    // A runner per case, so only_call sees just this case's single call.
    ScopedFakeRunner local;
    local.fake.otherwise(c.answer);
    Json r = c.fn();
    EXPECT_EQ(local.fake.only_call().argv, c.argv);
    EXPECT_EQ(local.fake.only_call().timeout, c.timeout);
    // success is exactly code == 0, and these tools never add an error member.
    EXPECT_EQ(r, (Json{{"success", c.answer.code == 0},
                       {"exit_code", c.answer.code},
                       {"output", c.output}}));
  }
}

// The refusal and time-out cases show that an exit code of 0 from PowerShell alone does not mean
// success.
TEST_F(WinRepair, DisableHibernationThroughUacWithRefusalAndTimeOut) {
  fake.fake.otherwise({0, "EXIT=0\n", ""});
  EXPECT_EQ(disable_hibernation(), (Json{{"success", true},
                                         {"elevated_exit_code", 0},
                                         {"powershell_exit_code", 0},
                                         {"stderr", ""},
                                         {"note", "Si el usuario rechazo UAC, success=false."}}));
  // powercfg runs elevated with -Wait -PassThru, so $p.ExitCode exists once it ends and is printed
  // as EXIT=<code>.
  EXPECT_EQ(fake.fake.only_call().argv,
            powershell("$p = Start-Process powercfg.exe -ArgumentList '/hibernate','off' -Verb "
                       "RunAs -Wait -PassThru -WindowStyle Hidden; Write-Output ('EXIT=' + "
                       "$p.ExitCode)"));
  const std::string refused =
      std::string(600, ' ') +
      "Start-Process : This command cannot be run due to the error: The operation was canceled "
      "by the user.";
  // An empty EXIT= value, as after a declined UAC prompt, gives elevated_exit_code null and
  // success false. The 600 spaces push stderr past 500 characters, and only its last 500 are kept.
  fake.fake.otherwise({0, "EXIT=\n", refused});
  Json r = disable_hibernation();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["elevated_exit_code"], nullptr);
  EXPECT_EQ(r["stderr"], refused.substr(refused.size() - 500));
  // A time-out (124) prints no EXIT line, so the elevated code is null while powershell_exit_code
  // keeps 124.
  fake.fake.otherwise({124, "", "timeout"});
  Json t = disable_hibernation();
  EXPECT_EQ(t["elevated_exit_code"], nullptr);
  EXPECT_EQ(t["powershell_exit_code"], 124);
  // The elevated program failing is a failure even when PowerShell itself is fine.
  fake.fake.otherwise({0, "EXIT=1\n", ""});
  EXPECT_EQ(disable_hibernation()["success"], false);
}

TEST_F(WinRepair, DiskCleanupHandsTheScriptOverAsALiteralHereString) {
  const std::string& script = disk_cleanup_script();
  // The elevated powershell.exe reads its command line with C runtime rules.
  EXPECT_EQ(script.find('"'), std::string::npos);
  // A line starting with '@ would close the literal here-string early and cut the script.
  EXPECT_EQ(script.find("\n'@"), std::string::npos);
  for (const char* part :
       {"Stop-Service wuauserv -Force -ErrorAction SilentlyContinue",
        "Stop-Service bits -Force -ErrorAction SilentlyContinue",
        "'C:\\Windows\\SoftwareDistribution\\Download'", "'WindowsUpdateCache: '", "' MB'",
        "Start-Service bits", "Start-Service wuauserv", "'WUcache_err: '",
        "Join-Path $env:LOCALAPPDATA 'Microsoft\\Windows\\Explorer'", "'thumbcache_*.db'",
        "'ThumbnailCache: cleared'", "'thumb_err: '",
        "dism.exe /online /Cleanup-Image /StartComponentCleanup /Quiet 2>&1", "'DISM: exit='",
        "'dism_err: '", "Join-Path $env:WINDIR 'SoftwareDistribution\\DeliveryOptimization\\Cache'",
        "'DeliveryOptimization: cleared'", "'do_err: '"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // stdout has 3100 'o' plus "\nEXIT=0", 3107 characters in all. Only the last 3000 are kept,
  // which is 2993 'o' plus the 7-character tail. stderr keeps its last 500 of 700.
  fake.fake.otherwise({0, std::string(3100, 'o') + "\nEXIT=0", std::string(700, 'e')});
  Json r = run_disk_cleanup();
  // The script sits inside a single-quoted here-string (@'...'@), which PowerShell passes on
  // without expanding $ variables.
  EXPECT_EQ(fake.fake.only_call().argv,
            powershell("$p = Start-Process powershell.exe -ArgumentList "
                       "'-NoProfile','-NonInteractive','-Command',@'\n" +
                       script +
                       "\n'@ -Verb RunAs -Wait -PassThru -WindowStyle Hidden; Write-Output "
                       "('EXIT=' + $p.ExitCode)"));
  EXPECT_EQ(fake.fake.only_call().timeout, 600);
  EXPECT_EQ(r, (Json{{"success", true},
                     {"elevated_exit_code", 0},
                     {"stdout", std::string(2993, 'o') + "\nEXIT=0"},
                     {"stderr", std::string(500, 'e')}}));
}

TEST_F(WinRepair, PagefileSizes) {
  // In manual mode both sizes are required, and a size of 0 counts as missing, as the next check
  // shows.
  EXPECT_EQ(set_pagefile_size(false, 1024, std::nullopt),
            (Json{{"success", false},
                  {"error", "initial_mb y maximum_mb requeridos si automatic=false"}}));
  EXPECT_EQ(set_pagefile_size(false, 0, 4096)["error"],
            "initial_mb y maximum_mb requeridos si automatic=false");
  EXPECT_TRUE(fake.fake.calls().empty());  // no UAC prompt for a refused call

  // argv[4] is the -Command text. The +3 skips the "@'\n" opener, and the script ends where "\n'@"
  // begins.
  auto elevated_script = [&]() {
    const std::string s = fake.fake.calls().back().argv[4];
    size_t a = s.find("@'\n") + 3;
    return s.substr(a, s.find("\n'@") - a);
  };
  fake.fake.otherwise({0, "EXIT=0\n", ""});
  // Manual sizes turn off automatic management. They create a Win32_PageFileSetting for
  // C:\pagefile.sys when none exists, then write 1024 and 4096 MB.
  Json r = set_pagefile_size(false, 1024, 4096);
  EXPECT_EQ(elevated_script(),
            kStop +
                "$cs = Get-WmiObject Win32_ComputerSystem -EnableAllPrivileges; "
                "$cs.AutomaticManagedPagefile = $false; $cs.Put() | Out-Null; $pf = Get-WmiObject "
                "Win32_PageFileSetting; if (-not $pf) { $pf = "
                "([wmiclass]'Win32_PageFileSetting').CreateInstance(); $pf.Name = "
                "'C:\\pagefile.sys' }; $pf.InitialSize = 1024; $pf.MaximumSize = 4096; $pf.Put(); "
                "Write-Output 'pagefile_set'" +
                kCatch);
  EXPECT_EQ(fake.fake.calls().back().timeout, 60);
  EXPECT_EQ(r, (Json{{"success", true},
                     {"elevated_exit_code", 0},
                     {"note", "Requiere reinicio para aplicar."},
                     {"stderr", ""}}));
  // Automatic mode needs no sizes; its script only sets AutomaticManagedPagefile to $true.
  set_pagefile_size(true, std::nullopt, std::nullopt);
  EXPECT_EQ(elevated_script(), kStop +
                                   "$cs = Get-WmiObject Win32_ComputerSystem -EnableAllPrivileges; "
                                   "$cs.AutomaticManagedPagefile = $true; $cs.Put(); Write-Output "
                                   "'automatic_enabled'" +
                                   kCatch);
}

TEST_F(WinRepair, DisableServiceStopsAndDisablesElevated) {
  fake.fake.otherwise({0, "EXIT=0\n", ""});
  Json r = disable_service(" DiagTrack ");
  // The outer PowerShell creates a temporary file and puts its path in place of __ERR__, doubling
  // single quotes to fit the literal. After the elevated run it copies the file's lines to its own
  // stderr and deletes the file. That is how the elevated exception text reaches the tool.
  EXPECT_EQ(fake.fake.only_call().argv,
            powershell("$e = [System.IO.Path]::GetTempFileName(); $p = Start-Process "
                       "powershell.exe -ArgumentList "
                       "'-NoProfile','-NonInteractive','-Command',(@'\n" +
                       kStop +
                       "Stop-Service -Name 'DiagTrack' -Force -ErrorAction SilentlyContinue; "
                       "Set-Service -Name 'DiagTrack' -StartupType Disabled; Write-Output "
                       "'disabled'" +
                       kCatch +
                       "\n'@).Replace('__ERR__', $e.Replace('''', '''''')) -Verb RunAs -Wait "
                       "-PassThru -WindowStyle Hidden; Write-Output ('EXIT=' + $p.ExitCode); "
                       "Get-Content -LiteralPath $e | ForEach-Object { "
                       "[Console]::Error.WriteLine($_) }; Remove-Item -LiteralPath $e -Force "
                       "-ErrorAction SilentlyContinue"));
  EXPECT_EQ(
      r,
      (Json{
          {"success", true}, {"service", "DiagTrack"}, {"elevated_exit_code", 0}, {"stderr", ""}}));
}

// The elevated script ends with Write-Output, whose success once hid a failed Set-Service or
// .Put(): the scripted failure of the elevated run must come back as a failure with its text.
TEST_F(WinRepair, AFailedElevatedStepIsAFailureWithItsText) {
  const std::string denied =
      "Service 'Servicio de telemetría (DiagTrack)' cannot be configured due to the following "
      "error: Acceso denegado\n";
  // EXIT=1 with the copied error text gives success false and the text verbatim in stderr.
  fake.fake.otherwise({0, "EXIT=1\n", denied});
  EXPECT_EQ(disable_service("DiagTrack"), (Json{{"success", false},
                                                {"service", "DiagTrack"},
                                                {"elevated_exit_code", 1},
                                                {"stderr", denied}}));
  const std::string put_failed =
      "Exception calling \"Put\" with \"0\" argument(s): \"Acceso denegado\"\n";
  fake.fake.otherwise({0, "EXIT=1\n", put_failed});
  // Both pagefile modes end in .Put() inside the same try/catch, so both must report the failure.
  for (bool automatic : {true, false}) {
    Json r = set_pagefile_size(automatic, 1024, 2048);
    EXPECT_EQ(r["success"], false) << automatic;
    EXPECT_EQ(r["elevated_exit_code"], 1);
    EXPECT_EQ(r["stderr"], put_failed);
  }
}

// ---- file deletions, for real inside temporary folders ------------------------------------

TEST_F(WinRepair, ClearTempFilesWalksBothRootsWithoutSuccessMember) {
  TempRoots t;
  // 1 MiB plus 0.5 MiB plus 10 bytes rounds to freed_mb 1.5. All three files count, including the
  // one in a subfolder.
  make_file(*t.roots.temp_env / "a.tmp", 1048576);
  make_file(*t.roots.temp_env / "sub/b.tmp", 524288);
  make_file(t.roots.windows_temp / "c.log", 10);
  Json r = clear_temp_files();
  EXPECT_EQ(r, (Json{{"removed_files", 3}, {"freed_mb", 1.5}, {"errors_sample", Json::array()}}));
  // Files are deleted but folders stay.
  EXPECT_TRUE(fs::is_directory(*t.roots.temp_env / "sub"));

  auto no_temp = t.roots;
  // An unset temp root and a missing Windows temp folder are skipped quietly, with zero counts and
  // no errors.
  no_temp.temp_env.reset();
  no_temp.windows_temp = t.dir / "missing";
  tools::repair::ScopedCleanupRootsForTesting scope(no_temp);
  EXPECT_EQ(clear_temp_files(),
            (Json{{"removed_files", 0}, {"freed_mb", 0.0}, {"errors_sample", Json::array()}}));
}

TEST_F(WinRepair, ClearTempFilesGivesUpOnARootAfterTwentyFailures) {
  TempRoots t;
  // Thirty open descriptors give /proc/self/fdinfo at least thirty entries that cannot be deleted.
  // The sample stops at 20, where the walk of that root ends.
  testing::OpenDescriptors fds(30);
  auto roots = t.roots;
  roots.temp_env = "/proc/self/fdinfo";  // files that can never be deleted
  tools::repair::ScopedCleanupRootsForTesting scope(roots);
  make_file(t.roots.windows_temp / "x.tmp", 1048576);
  Json r = clear_temp_files();
  EXPECT_EQ(r["errors_sample"].size(), 20u);
  EXPECT_EQ(r["removed_files"], 1);  // the next root still gets its walk
  EXPECT_FALSE(fs::exists(t.roots.windows_temp / "x.tmp"));
}

TEST_F(WinRepair, ClearBrowserCacheFoldersFirefoxProfilesAndSkips) {
  TempRoots t;
  // Chrome and Edge each have the Cache and Code Cache folders under Default as targets.
  const fs::path chrome = *t.roots.local_appdata / "Google/Chrome/User Data/Default";
  make_file(chrome / "Cache/Cache_Data/data_0", 1048576);
  make_file(chrome / "Code Cache/js/index", 524288);
  const fs::path profiles = *t.roots.appdata / "Mozilla/Firefox/Profiles";
  make_file(profiles / "abc.default/cache2/entries/E1", 262144);
  make_file(profiles / "abc.default/places.sqlite", 100);
  make_file(profiles / "def.nocache/prefs.js", 100);

  // The browser name ignores case. Each target reports its own freed_mb, and the top-level value
  // is their sum.
  Json r = clear_browser_cache("CHROME");
  EXPECT_EQ(
      r,
      (Json{{"success", true},
            {"freed_mb", 1.5},
            {"targets",
             {{{"path", (chrome / "Cache").string()}, {"freed_mb", 1.0}, {"errors", 0}},
              {{"path", (chrome / "Code Cache").string()}, {"freed_mb", 0.5}, {"errors", 0}}}}}));
  EXPECT_FALSE(fs::exists(chrome / "Cache/Cache_Data/data_0"));

  // No browser means all of them, in the order Chrome, Edge, Firefox. Chrome's folders still exist
  // but are empty now, so they report 0. Edge's folders are missing and marked skipped.
  Json all = clear_browser_cache(std::nullopt);
  const fs::path edge = *t.roots.local_appdata / "Microsoft/Edge/User Data/Default";
  // Only Firefox profiles with a cache2 folder become targets. 262144 bytes, 0.25 MB, is reported
  // as 0.2.
  EXPECT_EQ(all["targets"],
            (Json{{{"path", (chrome / "Cache").string()}, {"freed_mb", 0.0}, {"errors", 0}},
                  {{"path", (chrome / "Code Cache").string()}, {"freed_mb", 0.0}, {"errors", 0}},
                  {{"path", (edge / "Cache").string()}, {"status", "skipped (no existe)"}},
                  {{"path", (edge / "Code Cache").string()}, {"status", "skipped (no existe)"}},
                  {{"path", (profiles / "abc.default/cache2").string()},
                   {"freed_mb", 0.2},
                   {"errors", 0}}}));
  EXPECT_EQ(all["freed_mb"], 0.2);
  // Only cache folders are emptied; profile data and profiles without a cache stay.
  EXPECT_TRUE(fs::exists(profiles / "abc.default/places.sqlite"));
  EXPECT_TRUE(fs::exists(profiles / "def.nocache/prefs.js"));
  // An unknown browser is refused, with the name lower-cased in the error.
  EXPECT_EQ(clear_browser_cache("Opera"),
            (Json{{"success", false}, {"error", "browser desconocido: opera"}}));
}

}  // namespace
}  // namespace tavro_agent::tools::win
