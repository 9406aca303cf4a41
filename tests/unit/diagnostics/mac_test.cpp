// The macOS set, run here through the fake runner and a fake search path.
#include <gtest/gtest.h>

#include "support.h"
#include "support/fake_path_probe.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace tavro_agent::tools::mac {
namespace {

using base::Os;
using base::ScopedPlatformForTesting;
using testing::ScopedFakeRunner;
using V = std::vector<std::string>;

class MacDiagnostics : public ::testing::Test {
 protected:
  ScopedPlatformForTesting os_{Os::MacOS};
  ScopedFakeRunner run_;
};

TEST_F(MacDiagnostics, LogShowArgumentsAndResult) {
  run_.fake.on("log", {0, R"({"timestamp":"t","messageType":16,"eventMessage":"boom","subsystem":"com.apple.x"})" "\n", ""});
  Json r = get_event_log_errors(0, "Security");
  EXPECT_EQ(run_.fake.only_call().argv,
            (V{"log", "show", "--style", "ndjson", "--last", "1d", "--predicate",
               "messageType >= 16 AND (subsystem CONTAINS 'security' OR subsystem CONTAINS 'auth')",
               "--info"}));
  EXPECT_EQ(run_.fake.only_call().timeout, 60);
  EXPECT_EQ(r["log_name"], "Security");
  EXPECT_EQ(r["days"], 1);
  EXPECT_EQ(r["count"], 1);
  EXPECT_EQ(r["events"][0]["Message"], "boom");

  ScopedFakeRunner other;
  other.fake.on("log", {0, "", ""});
  Json s = get_event_log_errors(90, "Setup");
  EXPECT_EQ(other.fake.only_call().argv[5], "30d");
  EXPECT_EQ(other.fake.only_call().argv[7], "messageType >= 16");
  EXPECT_EQ(s.dump(), R"({"log_name":"Setup","days":30,"count":0,"events":[]})");
}

TEST_F(MacDiagnostics, LogShowFailure) {
  run_.fake.on("log", {64, "", "log: Could not open archive"});
  EXPECT_EQ(get_event_log_errors(3, "System").dump(),
            R"({"error":"log: Could not open archive","log_name":"System","days":3})");
}

TEST_F(MacDiagnostics, NetworkWithDigAndScutil) {
  testing::ProgramsOnPath path({"dig"});
  run_.fake.otherwise({0, "out", ""});
  run_.fake.on("scutil", {0, std::string(2000, 'd'), ""});
  Json r = network_diagnostics(std::nullopt);
  V programs;
  for (const auto& c : run_.fake.calls()) programs.push_back(c.argv[0]);
  EXPECT_EQ(programs, (V{"ifconfig", "ping", "traceroute", "dig", "scutil"}));
  EXPECT_EQ(run_.fake.calls()[2].argv, (V{"traceroute", "-w", "2", "-m", "10", "8.8.8.8"}));
  EXPECT_EQ(run_.fake.calls()[2].timeout, 60);
  EXPECT_EQ(run_.fake.calls()[1].argv, (V{"ping", "-c", "4", "8.8.8.8"}));
  EXPECT_EQ(r["scutil_dns"], std::string(1500, 'd'));
  EXPECT_EQ(r["nslookup"]["output"], "out");
}

TEST_F(MacDiagnostics, NetworkWithoutDigAndAFailingScutil) {
  testing::ProgramsOnPath path({});
  run_.fake.otherwise({0, "out", ""});
  run_.fake.on("scutil", {1, "partial", "error"});
  Json r = network_diagnostics(std::string("example.org"));
  EXPECT_EQ(run_.fake.calls_with("nslookup").size(), 1u);
  EXPECT_EQ(run_.fake.calls_with("nslookup")[0].argv, (V{"nslookup", "example.org"}));
  EXPECT_FALSE(r.contains("scutil_dns"));
}

TEST_F(MacDiagnostics, StartupFilesJobsAndLoginItems) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  const auto agents = home.path() / "Library" / "LaunchAgents";
  std::filesystem::create_directories(agents);
  for (const char* f : {"com.b.plist", "com.a.plist", "README.txt", "noext"}) {
    testing::write_bytes(agents / f, "x");
  }
  std::string list = "PID\tStatus\tLabel\n";
  for (int i = 0; i < 95; ++i) list += "-\t0\tcom.example.job" + std::to_string(i) + "\n";
  run_.fake.on("launchctl", {0, list, ""});
  run_.fake.on("osascript", {0, "Dropbox, Slack\n", ""});

  Json r = list_startup_items();
  ASSERT_EQ(r["plist_files"].size(), 3u);
  EXPECT_EQ(r["plist_files"][0]["name"], "com.a.plist");
  EXPECT_EQ(r["plist_files"][2]["name"], "noext");
  EXPECT_EQ(r["plist_files"][0]["source"], agents.string());
  EXPECT_EQ(r["plist_files"][0]["command"], (agents / "com.a.plist").string());
  EXPECT_EQ(r["launchctl_loaded"].size(), 80u);
  EXPECT_EQ(r["login_items"], Json::parse(R"(["Dropbox","Slack"])"));
  EXPECT_EQ(r["count"], 3 + 95 + 2);  // every loaded job counts, not only those listed
  EXPECT_EQ(run_.fake.calls_with("osascript")[0].argv,
            (V{"osascript", "-e",
               "tell application \"System Events\" to get the name of every login item"}));
  EXPECT_EQ(run_.fake.calls_with("launchctl")[0].argv, (V{"launchctl", "list"}));
}

TEST_F(MacDiagnostics, StartupIgnoresFailedCommands) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  run_.fake.on("launchctl", {1, "PID\tStatus\tLabel\n-\t0\tx\n", ""});
  run_.fake.on("osascript", {1, "Dropbox", "not authorised"});
  EXPECT_EQ(list_startup_items().dump(),
            R"({"plist_files":[],"launchctl_loaded":[],"login_items":[],"count":0})");
}

TEST_F(MacDiagnostics, SoftwareUpdateListing) {
  run_.fake.on("softwareupdate", {0, "", "No new software available.\n"});
  Json none = check_windows_updates();
  EXPECT_EQ(run_.fake.only_call().argv, (V{"softwareupdate", "--list"}));
  EXPECT_EQ(none.dump(),
            R"({"exit_code":0,"available_updates":[],"raw":"No new software available.\n"})");

  run_.fake.on("softwareupdate", {0, std::string(2500, '.') + "\n* Label: Safari\n", "noise"});
  Json some = check_windows_updates();
  EXPECT_EQ(some["available_updates"], Json::parse(R"(["Label: Safari"])"));
  EXPECT_EQ(some["raw"].get<std::string>().size(), 2000u);
  EXPECT_TRUE(base::ends_with(some["raw"].get<std::string>(), "* Label: Safari\n"));
}

TEST_F(MacDiagnostics, UninstallFallsBackFromCaskToFormula) {
  testing::ProgramsOnPath path({"brew"});
  run_.fake.on("--cask", {1, "cask out", "Error: Cask 'wget' is not installed."});
  run_.fake.on([](const V& a) { return a.size() == 3 && a[1] == "uninstall"; },
               [](const V&) { return util::CommandResult{0, "Uninstalling wget", ""}; });
  Json r = uninstall_app("wget");
  auto calls = run_.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (V{"/usr/bin/brew", "uninstall", "--cask", "wget"}));
  EXPECT_EQ(calls[1].argv, (V{"/usr/bin/brew", "uninstall", "wget"}));
  EXPECT_EQ(calls[1].timeout, 300);
  EXPECT_EQ(r.dump(),
            R"({"success":true,"exit_code":0,"stdout":"cask out\nUninstalling wget","stderr":"Error: Cask 'wget' is not installed.\n"})");
}

TEST_F(MacDiagnostics, UninstallCaskAloneAndRefusals) {
  testing::ProgramsOnPath path({"brew"});
  run_.fake.on("--cask", {0, "Uninstalling Cask firefox", ""});
  Json r = uninstall_app("firefox");
  EXPECT_EQ(run_.fake.calls().size(), 1u);
  EXPECT_EQ(r["stdout"], "Uninstalling Cask firefox");
  for (const char* bad : {"", "google chrome", "a;rm", "a|b", "x\"y"}) {
    EXPECT_EQ(uninstall_app(bad)["error"], "app_id invalido") << bad;
  }
  EXPECT_EQ(run_.fake.calls().size(), 1u);

  testing::ProgramsOnPath nobrew({});
  EXPECT_EQ(uninstall_app("firefox").dump(),
            R"({"success":false,"error":"Homebrew (brew) no esta instalado"})");
}

TEST_F(MacDiagnostics, InstallWithBrewOrTellHowToGetIt) {
  {
    testing::ProgramsOnPath nobrew({});
    Json r = install_diagnostic_tools(true);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"],
              "Homebrew no esta instalado. Instalalo con: /bin/bash -c \"$(curl -fsSL "
              "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"");
    EXPECT_TRUE(run_.fake.calls().empty());
  }
  testing::ProgramsOnPath path({"brew"});
  run_.fake.on("brew", {0, "==> Pouring smartmontools", ""});
  Json r = install_diagnostic_tools(true);
  EXPECT_EQ(run_.fake.only_call().argv,
            (V{"/usr/bin/brew", "install", "smartmontools", "clamav"}));
  EXPECT_EQ(run_.fake.only_call().timeout, 900);
  EXPECT_EQ(r.dump(),
            R"({"success":true,"exit_code":0,"stdout":"==> Pouring smartmontools","stderr":"","note":"Tras la instalacion las nuevas herramientas estan en /opt/homebrew o /usr/local."})");
  ScopedFakeRunner again;
  again.fake.on("brew", {1, "", "Error: No such keg"});
  EXPECT_EQ(install_diagnostic_tools(false)["success"], false);
  EXPECT_EQ(again.fake.only_call().argv, (V{"/usr/bin/brew", "install", "smartmontools"}));
}

// Started from Finder or launchd, the agent's search path lacks Homebrew's folders.
TEST_F(MacDiagnostics, HomebrewIsFoundInItsOwnFoldersOffTheSearchPath) {
  for (const char* brew : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
    testing::ScopedFakePathProbe path;
    path.probe.environment["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
    path.probe.executables = {brew};
    ScopedFakeRunner run;
    run.fake.otherwise({0, "ok", ""});
    EXPECT_EQ(install_diagnostic_tools(false)["success"], true) << brew;
    EXPECT_EQ(uninstall_app("wget")["success"], true) << brew;
    auto calls = run.fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (V{brew, "install", "smartmontools"}));
    EXPECT_EQ(calls[1].argv, (V{brew, "uninstall", "--cask", "wget"}));
  }
}

}  // namespace
}  // namespace tavro_agent::tools::mac
