// The Windows set, run here through the fake runner, a fake search path and the in-memory
// registry.
#include <gtest/gtest.h>

#include "support.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/platform/standin/in_memory_registry.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {
namespace {

using base::Os;
using base::ScopedPlatformForTesting;
using testing::ScopedFakeRunner;
using V = std::vector<std::string>;

// The program name under which every PowerShell call is registered and checked in the fake runner.
const std::string kPs = "powershell";

// For each test, the fixture forces the Windows code paths and routes every command through a fake
// runner that records its argv and timeout.
class WindowsDiagnostics : public ::testing::Test {
 protected:
  ScopedPlatformForTesting os_{Os::Windows};
  ScopedFakeRunner run_;
};

TEST_F(WindowsDiagnostics, EventLogScriptDaysAndLogName) {
  // Empty successful output for every call, so only the clamping and the script text are checked.
  run_.fake.on(kPs, {0, "", ""});
  // Days outside 1 to 30 are clamped (0 becomes 1, 90 becomes 30), and a log name outside System,
  // Security and Application becomes System.
  struct Case {
    int days;
    std::string log, want_log;
    int want_days;
  } cases[] = {{0, "Setup", "System", 1},
               {90, "Security", "Security", 30},
               {3, "Application", "Application", 3},
               {7, "System'; Remove-Item C:\\ -Recurse; '", "System", 7}};
  for (const auto& c : cases) {
    Json r = get_event_log_errors(c.days, c.log);
    EXPECT_EQ(r["log_name"], c.want_log);
    EXPECT_EQ(r["days"], c.want_days);
  }
  auto calls = run_.fake.calls();
  // One PowerShell run per case, in case order.
  ASSERT_EQ(calls.size(), 4u);
  // The whole script for the first case: the UTF-8 output preamble, a start time one day back,
  // only levels 1 and 2, the five fields selected and compact JSON.
  EXPECT_EQ(calls[0].argv,
            (V{"powershell", "-NoProfile", "-NonInteractive", "-Command",
               std::string(util::kPowerShellUtf8Output) + "$start = (Get-Date).AddDays(-1); Get-WinEvent -FilterHashtable "
               "@{LogName='System'; Level=1,2; StartTime=$start} -ErrorAction SilentlyContinue | "
               "Select-Object TimeCreated, Id, LevelDisplayName, ProviderName, Message | "
               "ConvertTo-Json -Depth 3 -Compress"}));
  // Each event-log query gets a 45-second timeout.
  EXPECT_EQ(calls[0].timeout, 45);
  // The second case's 90 days is written as 30.
  EXPECT_NE(calls[1].argv[4].find("AddDays(-30); "), std::string::npos);
  EXPECT_NE(calls[1].argv[4].find("LogName='Security'"), std::string::npos);
  EXPECT_NE(calls[3].argv[4].find("LogName='System';"), std::string::npos);
  // The fourth case's log name was replaced by System, and none of its text entered the script.
  EXPECT_EQ(calls[3].argv[4].find("Remove-Item"), std::string::npos);
}

TEST_F(WindowsDiagnostics, EventLogOneObjectManyAndFailures) {
  // A single event comes back as one object rather than an array; the tool still reports a list.
  run_.fake.on(kPs, {0, R"({"TimeCreated":"\/Date(1700000000000)\/","Id":41,"LevelDisplayName":"Crítico","ProviderName":"Microsoft-Windows-Kernel-Power","Message":"El sistema se reinició"})", ""});
  Json one = get_event_log_errors(3, "System");
  EXPECT_EQ(one["count"], 1);
  ASSERT_TRUE(one["events"].is_array());
  EXPECT_EQ(one["events"][0]["Id"], 41);
  // Key order is log_name, days, count, events.
  EXPECT_EQ(one.dump(), R"({"log_name":"System","days":3,"count":1,"events":[)" +
                            one["events"][0].dump() + "]}");

  Json many = Json::array();
  // 200 events: count reports all 200, but only the first 80 are returned.
  for (int i = 0; i < 200; ++i) many.push_back({{"Id", i}});
  run_.fake.on(kPs, {0, many.dump(), ""});
  Json capped = get_event_log_errors(3, "System");
  EXPECT_EQ(capped["count"], 200);
  EXPECT_EQ(capped["events"].size(), 80u);
  EXPECT_EQ(capped["events"][79]["Id"], 79);

  // Output that does not parse gives an empty events list, not an error.
  run_.fake.on(kPs, {0, "garbage", ""});
  EXPECT_EQ(get_event_log_errors(3, "System")["events"], Json::array());

  // On a non-zero exit with empty stderr, stdout becomes the error text, and count and events are
  // left out.
  run_.fake.on(kPs, {1, "only stdout", ""});
  EXPECT_EQ(get_event_log_errors(3, "System").dump(),
            R"({"error":"only stdout","log_name":"System","days":3})");
  // When stderr holds text, it is preferred over stdout.
  run_.fake.on(kPs, {1, "out", "Get-WinEvent: access denied"});
  EXPECT_EQ(get_event_log_errors(3, "Security")["error"], "Get-WinEvent: access denied");
}

TEST_F(WindowsDiagnostics, NetworkStepsTheirCutsAndATimeout) {
  // Each step's output is cut to its own limit: ipconfig to 4000 characters, ping to 2000 from the
  // head.
  run_.fake.on("ipconfig", {0, std::string(5000, 'i'), ""});
  run_.fake.on("ping", {0, std::string(1990, 'a') + std::string(100, 'z'), ""});
  run_.fake.on("tracert", {124, "", "timeout"});
  run_.fake.on("nslookup", {1, "", "*** no se encuentra"});
  // A blank target falls back to 8.8.8.8.
  Json r = network_diagnostics(std::string("  "));
  EXPECT_EQ(r["target"], "8.8.8.8");
  EXPECT_EQ(r["ifconfig"], std::string(4000, 'i'));
  // 1990 a's plus 100 z's is cut at 2000, so only the first 10 z's survive.
  EXPECT_EQ(r["ping"]["output"], std::string(1990, 'a') + std::string(10, 'z'));  // the head
  // A failing step reports its exit code, and with no stdout its stderr becomes the output.
  EXPECT_EQ(r["tracert"].dump(), R"({"exit_code":124,"output":"timeout"})");
  EXPECT_EQ(r["nslookup"].dump(), R"({"exit_code":1,"output":"*** no se encuentra"})");
  // Result keys follow the order in which the steps ran.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"target", "ifconfig", "ping", "tracert", "nslookup"}));

  auto calls = run_.fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (V{"ipconfig", "/all"}));
  EXPECT_EQ(calls[1].argv, (V{"ping", "-n", "4", "8.8.8.8"}));
  // tracert is limited to 10 hops and 1500 ms per reply, and gets a 40-second timeout.
  EXPECT_EQ(calls[2].argv, (V{"tracert", "-h", "10", "-w", "1500", "8.8.8.8"}));
  EXPECT_EQ(calls[2].timeout, 40);
  EXPECT_EQ(calls[3].argv, (V{"nslookup", "8.8.8.8"}));
}

TEST_F(WindowsDiagnostics, NetworkTargetIsOneArgumentAndNeverAnOption) {
  run_.fake.otherwise({0, "ok", ""});
  // The target is trimmed and passed as one argv element, so the ampersand and spaces stay literal
  // text.
  network_diagnostics(std::string(" example.com & calc "));
  EXPECT_EQ(run_.fake.calls_with("ping").front().argv.back(), "example.com & calc");

  // A fresh runner scope, so the count below covers only the next call.
  ScopedFakeRunner fresh;
  fresh.fake.otherwise({0, "ok", ""});
  Json r = network_diagnostics(std::string("-t"));
  EXPECT_EQ(r["error"], "target invalido");
  // ipconfig runs before the target is checked, so the refused target still leaves one recorded
  // call.
  EXPECT_EQ(fresh.fake.calls().size(), 1u);  // only ipconfig ran
}

TEST_F(WindowsDiagnostics, StartupItemsFromRunKeysAndTheStartupFolder) {
  platform::InMemoryRegistry reg;
  platform::ScopedRegistryForTesting reg_scope(reg);
  const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Items come from the HKLM Run key, then the HKCU one, then the Startup folder under APPDATA,
  // and no command is run.
  reg.set(platform::RegistryHive::LocalMachine, run, "SecurityHealth",
          "%windir%\\system32\\SecurityHealthSystray.exe");
  reg.set(platform::RegistryHive::CurrentUser, run, "OneDrive",
          "\"C:\\Users\\ana\\OneDrive.exe\" /background");
  testing::TempDir appdata;
  const auto folder = appdata.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  std::filesystem::create_directories(folder);
  testing::write_bytes(folder / "Notas.lnk", "x");
  // APPDATA points at the temp directory only while this scope lives.
  testing::ScopedEnv env("APPDATA", appdata.path().string());

  Json r = list_startup_items();
  ASSERT_EQ(r["count"], 3);
  // A registry item reports the hive-prefixed key path, the value name and the value text
  // unchanged.
  EXPECT_EQ(r["items"][0].dump(),
            R"({"source":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run","name":"SecurityHealth","command":"%windir%\\system32\\SecurityHealthSystray.exe"})");
  EXPECT_EQ(r["items"][1]["source"], "HKCU\\" + run);
  EXPECT_EQ(r["items"][1]["name"], "OneDrive");
  EXPECT_EQ(r["items"][2]["source"], folder.string());
  EXPECT_EQ(r["items"][2]["name"], "Notas.lnk");
  // A folder item reports the folder as its source and the file's full path as its command.
  EXPECT_EQ(r["items"][2]["command"], (folder / "Notas.lnk").string());
  EXPECT_TRUE(run_.fake.calls().empty());

  // With the folder missing and an empty registry the result is an empty list, not an error.
  testing::ScopedEnv no_folder("APPDATA", (appdata.path() / "missing").string());
  platform::InMemoryRegistry empty;
  platform::ScopedRegistryForTesting empty_scope(empty);
  EXPECT_EQ(list_startup_items().dump(), R"({"items":[],"count":0})");
}

TEST_F(WindowsDiagnostics, HotfixesAsAListAndTheErrorOnFailure) {
  // Get-HotFix returns one object here; the result still lists it.
  run_.fake.on(kPs, {0, R"({"HotFixID":"KB5034441","Description":"Security Update","InstalledOn":{"value":"\/Date(1704844800000)\/","DateTime":"miércoles, 10 de enero de 2024 0:00:00"}})", ""});
  Json r = check_windows_updates();
  // The hotfix script runs behind the UTF-8 preamble with a 30-second timeout.
  EXPECT_EQ(run_.fake.only_call().argv.back(), std::string(util::kPowerShellUtf8Output) + kHotfixScript);
  EXPECT_EQ(run_.fake.only_call().timeout, 30);
  EXPECT_EQ(r["exit_code"], 0);
  // error is null on success.
  EXPECT_EQ(r["error"], nullptr);
  ASSERT_EQ(r["recent_hotfixes"].size(), 1u);
  EXPECT_EQ(r["recent_hotfixes"][0]["HotFixID"], "KB5034441");

  // On failure stderr becomes the error and the list is empty.
  run_.fake.on(kPs, {1, "", "Get-HotFix : acceso denegado"});
  Json f = check_windows_updates();
  EXPECT_EQ(f.dump(), R"({"exit_code":1,"error":"Get-HotFix : acceso denegado","recent_hotfixes":[]})");
}

TEST_F(WindowsDiagnostics, UninstallRefusesBadIdentifiersBeforeRunning) {
  testing::ProgramsOnPath path({"winget"}, /*windows=*/true);
  // Identifiers that are empty after trimming, or hold whitespace or any of ; | & < > or a double
  // quote, get the same refusal.
  for (const char* bad : {"", "   ", "Mozilla Firefox", "a\tb", "a;b", "a|b", "a&b", "a<b", "a>b",
                          "a\"b"}) {
    EXPECT_EQ(uninstall_app(bad).dump(), R"({"success":false,"error":"app_id invalido"})") << bad;
  }
  // Refusal comes before winget is looked up or run.
  EXPECT_TRUE(run_.fake.calls().empty());
}

TEST_F(WindowsDiagnostics, UninstallThroughWinget) {
  {
    testing::ProgramsOnPath path({}, /*windows=*/true);
    // With winget absent the tool says so and runs nothing.
    EXPECT_EQ(uninstall_app("Mozilla.Firefox")["error"], "winget no esta disponible");
    EXPECT_TRUE(run_.fake.calls().empty());
  }
  testing::ProgramsOnPath path({"winget"}, /*windows=*/true);
  run_.fake.on("winget", {0, std::string(3500, 'o'), std::string(1200, 'e')});
  // Surrounding spaces are trimmed before the id is passed.
  Json r = uninstall_app("  Mozilla.Firefox ");
  auto call = run_.fake.only_call();
  EXPECT_EQ(call.argv, (V{"winget", "uninstall", "--id", "Mozilla.Firefox", "--silent",
                          "--accept-source-agreements", "--disable-interactivity"}));
  // Uninstall gets 300 seconds; its stdout is cut to 3000 characters and its stderr to 1000.
  EXPECT_EQ(call.timeout, 300);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 3000u);
  EXPECT_EQ(r["stderr"].get<std::string>().size(), 1000u);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"success", "exit_code", "stdout", "stderr"}));
}

TEST_F(WindowsDiagnostics, InstallerMissingIsReportedWithItsPath) {
  testing::TempDir dir;
  // The script does not exist, so the error carries its full path and nothing runs.
  const auto script = dir.path() / "tools" / "install_tools.ps1";
  EXPECT_EQ(run_installer(script, false).dump(),
            R"({"success":false,"error":"No se encuentra el script: )" + script.string() + "\"}");
  EXPECT_TRUE(run_.fake.calls().empty());
  // installer_script resolves to install_tools.ps1 inside a directory named tools.
  EXPECT_EQ(installer_script().filename(), "install_tools.ps1");
  EXPECT_EQ(installer_script().parent_path().filename(), "tools");
}

TEST_F(WindowsDiagnostics, InstallerRunsElevatedWithItsWindowShown) {
  testing::TempDir dir;
  // An apostrophe in the directory name checks the quoting: inside the single-quoted -ArgumentList
  // every ' is doubled.
  const auto script = dir.path() / "O'Neil tools" / "install_tools.ps1";
  std::filesystem::create_directories(script.parent_path());
  testing::write_bytes(script, "exit 0");

  // The outer PowerShell prints EXIT= with the elevated process's exit code, and the tool reads
  // that number back.
  run_.fake.on(kPs, {0, "EXIT=0\n", ""});
  Json ok = run_installer(script, true);
  // The install switch is appended only when the second argument is true.
  const std::string args = "-ExecutionPolicy Bypass -File \"" + script.string() + "\" -InstallClamAV";
  EXPECT_EQ(run_.fake.only_call().argv.back(),
            std::string(util::kPowerShellUtf8Output) +
                "$p = Start-Process powershell.exe -ArgumentList '" +
                base::replace_all(args, "'", "''") +
                "' -Verb RunAs -Wait -PassThru; Write-Output ('EXIT=' + $p.ExitCode)");
  // The elevated run gets 900 seconds.
  EXPECT_EQ(run_.fake.only_call().timeout, 900);
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["elevated_exit_code"], 0);
  EXPECT_EQ(ok["powershell_exit_code"], 0);
  EXPECT_EQ(ok["note"],
            "Si el usuario rechazo el prompt UAC, success=false. Si succes=true, smartctl ya esta "
            "disponible para get_disk_smart.");

  // An empty number after EXIT= gives a null elevated code; EXIT=1 gives 1; a run with no output
  // gives null; in all three success is false.
  struct Case {
    util::CommandResult outer;
    bool success;
    Json elevated;
  } cases[] = {
      {{1, "EXIT=\n", "Start-Process : La operación fue cancelada por el usuario."}, false, nullptr},
      {{0, "EXIT=1\n", ""}, false, 1},
      {{124, "", "timeout"}, false, nullptr},
  };
  for (const auto& c : cases) {
    ScopedFakeRunner again;
    again.fake.on(kPs, c.outer);
    Json r = run_installer(script, false);
    EXPECT_EQ(r["success"], c.success) << c.outer.out;
    EXPECT_EQ(r["elevated_exit_code"], c.elevated) << c.outer.out;
    EXPECT_EQ(r["powershell_exit_code"], c.outer.code);
    EXPECT_EQ(r["stderr"], c.outer.err);
    // With the second argument false, -InstallClamAV is never added.
    EXPECT_EQ(again.fake.only_call().argv.back().find("-InstallClamAV"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavro_agent::tools::win

namespace tavro_agent::tools::win {
namespace {

// The installer that ships beside the program takes the switch the tool passes and puts the
// programs where locate() looks for them.
TEST(InstallerScript, ShipsAndAgreesWithLocate) {
  // The script shipped in the tools directory beside the application.
  const std::string script = testing::read_bytes(testing::app_dir() / "tools" / "install_tools.ps1");
  ASSERT_FALSE(script.empty());
  EXPECT_NE(script.find("[switch]$InstallClamAV"), std::string::npos);
  // For each of these two programs, the first known install location must appear in the script
  // text.
  for (const char* key : {"smartctl.exe", "clamscan.exe"}) {
    for (const auto& row : util::known_install_paths()) {
      if (row.key != key) continue;
      EXPECT_NE(script.find(row.locations.front()), std::string::npos) << row.locations.front();
    }
  }
  EXPECT_NE(script.find("exit 0"), std::string::npos);
}

}  // namespace
}  // namespace tavro_agent::tools::win
