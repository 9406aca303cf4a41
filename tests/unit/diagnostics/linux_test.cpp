// The Linux set: through the fake runner for anything that would change the machine, and for
// real where it only reads (journal, startup entries, pending updates, loopback network).
#include <gtest/gtest.h>

#include "support.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/tools/linux/diagnostics.h"

namespace tavro_agent::tools::linux {
namespace {

using base::Os;
using base::ScopedPlatformForTesting;
using testing::ProgramsOnPath;
using testing::ScopedFakeRunner;
using V = std::vector<std::string>;

class LinuxDiagnostics : public ::testing::Test {
 protected:
  ScopedPlatformForTesting os_{Os::Linux};
};

TEST_F(LinuxDiagnostics, JournalAbsentGivesTheSpanishError) {
  ProgramsOnPath path({"systemctl"});
  ScopedFakeRunner run;
  EXPECT_EQ(get_event_log_errors(0, "System").dump(),
            R"x({"error":"journalctl no disponible (¿sistema sin systemd?)","log_name":"System","days":1})x");
  EXPECT_TRUE(run.fake.calls().empty());
}

TEST_F(LinuxDiagnostics, JournalArgumentsDaysAndSecurityUnits) {
  ProgramsOnPath path({"journalctl"});
  ScopedFakeRunner run;
  run.fake.on("journalctl", {0, R"({"__REALTIME_TIMESTAMP":"1","SYSLOG_IDENTIFIER":"sshd","MESSAGE":"Failed password"})" "\n", ""});
  Json r = get_event_log_errors(90, "Security");
  EXPECT_EQ(run.fake.only_call().argv,
            (V{"journalctl", "-p", "err", "--since", "30 days ago", "-o", "json", "--no-pager",
               "-u", "ssh", "-u", "sshd", "-u", "sudo"}));
  EXPECT_EQ(run.fake.only_call().timeout, 60);
  EXPECT_EQ(r["log_name"], "Security");
  EXPECT_EQ(r["days"], 30);
  EXPECT_EQ(r["count"], 1);
  EXPECT_EQ(r["events"][0]["ProviderName"], "sshd");

  ScopedFakeRunner other;
  other.fake.on("journalctl", {1, "", "No journal files were found."});
  Json f = get_event_log_errors(0, "Application");
  EXPECT_EQ(other.fake.only_call().argv,
            (V{"journalctl", "-p", "err", "--since", "1 days ago", "-o", "json", "--no-pager"}));
  EXPECT_EQ(f.dump(),
            R"({"error":"No journal files were found.","log_name":"Application","days":1})");
}

TEST_F(LinuxDiagnostics, JournalForReal) {
  Json r = get_event_log_errors(1, "System");
  EXPECT_EQ(r["log_name"], "System");
  EXPECT_EQ(r["days"], 1);
  if (r.contains("error")) {
    EXPECT_TRUE(r["error"].is_string());
  } else {
    EXPECT_EQ(r["count"], r["events"].size());
    EXPECT_LE(r["events"].size(), 80u);
  }
}

TEST_F(LinuxDiagnostics, NetworkPicksTheInstalledPrograms) {
  struct Case {
    V installed;
    V programs;  // argv[0] of each call in order
    bool has_lookup, has_resolver;
  } cases[] = {
      {{"ip", "traceroute", "dig", "nslookup", "resolvectl"},
       {"ip", "ping", "traceroute", "dig", "resolvectl"}, true, true},
      {{"tracepath", "nslookup"}, {"ifconfig", "ping", "tracepath", "nslookup"}, true, false},
      {{}, {"ifconfig", "ping"}, false, false},
  };
  for (const auto& c : cases) {
    ProgramsOnPath path(c.installed);
    ScopedFakeRunner run;
    run.fake.otherwise({0, "ok", ""});
    Json r = network_diagnostics(std::string("10.0.0.1"));
    V programs;
    for (const auto& call : run.fake.calls()) programs.push_back(call.argv[0]);
    EXPECT_EQ(programs, c.programs);
    EXPECT_EQ(r.contains("nslookup"), c.has_lookup);
    EXPECT_EQ(r.contains("resolvectl"), c.has_resolver);
    if (c.installed.empty()) {
      EXPECT_EQ(r["tracert"].dump(), R"({"error":"traceroute/tracepath no instalados"})");
    } else {
      EXPECT_EQ(run.fake.calls()[2].argv, (V{programs[2], "10.0.0.1"}));
      EXPECT_EQ(run.fake.calls()[2].timeout, 60);
    }
  }
}

TEST_F(LinuxDiagnostics, NetworkResolverOnlyWhenItSucceeds) {
  ProgramsOnPath path({"resolvectl"});
  ScopedFakeRunner run;
  run.fake.otherwise({0, "ok", ""});
  run.fake.on("resolvectl", {1, "Failed to get global data", "not running"});
  EXPECT_FALSE(network_diagnostics(std::nullopt).contains("resolvectl"));
}

TEST_F(LinuxDiagnostics, NetworkAgainstLoopbackForReal) {
  Json r = network_diagnostics(std::string(" 127.0.0.1 "));
  EXPECT_EQ(r["target"], "127.0.0.1");
  EXPECT_TRUE(r["ifconfig"].is_string());
  EXPECT_FALSE(r["ifconfig"].get<std::string>().empty());
  ASSERT_TRUE(r["ping"].is_object());
  if (util::which("ping") && r["ping"]["exit_code"] == 0) {
    EXPECT_NE(r["ping"]["output"].get<std::string>().find("127.0.0.1"), std::string::npos);
  }
  EXPECT_LE(base::char_count(r["ping"]["output"].get<std::string>()), 2000u);
  EXPECT_TRUE(r.contains("tracert"));
}

TEST_F(LinuxDiagnostics, StartupEntriesAndEnabledUnits) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  const auto autostart = home.path() / ".config" / "autostart";
  std::filesystem::create_directories(autostart);
  testing::write_bytes(autostart / "nextcloud.desktop", "[Desktop Entry]");
  testing::write_bytes(autostart / "notes.txt", "x");
  std::string units;
  for (int i = 0; i < 230; ++i) units += "unit" + std::to_string(i) + ".service enabled enabled\n";
  ScopedFakeRunner run;
  run.fake.on("systemctl", {0, units, ""});
  Json r = list_startup_items();
  EXPECT_EQ(run.fake.only_call().argv,
            (V{"systemctl", "list-unit-files", "--type=service", "--state=enabled",
               "--no-legend"}));
  EXPECT_EQ(run.fake.only_call().timeout, 20);
  ASSERT_GE(r["autostart_files"].size(), 1u);
  EXPECT_EQ(r["autostart_files"][0].dump(),
            Json({{"source", autostart.string()},
                  {"name", "nextcloud.desktop"},
                  {"command", (autostart / "nextcloud.desktop").string()}})
                .dump());
  for (const auto& f : r["autostart_files"]) EXPECT_NE(f["name"], "notes.txt");
  EXPECT_EQ(r["systemd_enabled"].size(), 200u);
  EXPECT_EQ(r["count"], r["autostart_files"].size() + 230);
}

TEST_F(LinuxDiagnostics, StartupForReal) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  Json r = list_startup_items();
  ASSERT_TRUE(r["systemd_enabled"].is_array());
  if (r["systemd_enabled"].size() < 200) {
    EXPECT_EQ(r["count"], r["autostart_files"].size() + r["systemd_enabled"].size());
  }
  for (const auto& u : r["systemd_enabled"]) {
    EXPECT_TRUE(base::ends_with(u.get<std::string>(), ".service")) << u;
  }
}

TEST_F(LinuxDiagnostics, UpdatesWithAptCapTheListAndCountAll) {
  ProgramsOnPath path({"apt-get", "dnf"});
  ScopedFakeRunner run;
  std::string sim = "Reading package lists...\n";
  for (int i = 0; i < 250; ++i) {
    sim += "Inst pkg" + std::to_string(i) + " [1.0] (1.1 Debian:12/stable [amd64])\n";
    sim += "Conf pkg" + std::to_string(i) + " (1.1 Debian:12/stable [amd64])\n";
  }
  run.fake.on("update", {100, "", "E: Could not open lock file"});
  run.fake.on("-s", {0, sim, ""});
  Json r = check_windows_updates();
  auto calls = run.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (V{"apt-get", "update"}));
  EXPECT_EQ(calls[1].argv, (V{"apt-get", "-s", "upgrade"}));
  EXPECT_EQ(calls[1].timeout, 120);
  EXPECT_EQ(r["manager"], "apt-get");
  EXPECT_EQ(r["count"], 250);
  ASSERT_EQ(r["available_updates"].size(), 200u);
  EXPECT_EQ(r["available_updates"][199], "pkg199");
  EXPECT_EQ(r["raw"], base::tail_chars(sim, 2000));
}

TEST_F(LinuxDiagnostics, UpdatesWithOtherManagers) {
  struct Case {
    std::string manager;
    V argv;
    double timeout;
    util::CommandResult out;
    Json expected;
  } cases[] = {
      {"dnf", {"dnf", "-q", "check-update"}, 180, {100, "bash.x86_64 5.2 updates\n", ""},
       Json::parse(R"(["bash.x86_64"])")},
      {"yum", {"yum", "-q", "check-update"}, 180, {0, "", ""}, Json::array()},
      {"pacman", {"pacman", "-Qu"}, 60, {0, "linux 6.1 -> 6.2\n", ""}, Json::parse(R"(["linux"])")},
      {"zypper", {"zypper", "list-updates"}, 120, {0, "v | Main | curl | 1 | 2 | x86_64\n", ""},
       Json::parse(R"(["curl"])")},
  };
  for (const auto& c : cases) {
    ProgramsOnPath path({c.manager});
    ScopedFakeRunner run;
    run.fake.otherwise(c.out);
    Json r = check_windows_updates();
    EXPECT_EQ(run.fake.only_call().argv, c.argv);
    EXPECT_EQ(run.fake.only_call().timeout, c.timeout) << c.manager;
    EXPECT_EQ(r["manager"], c.manager);
    EXPECT_EQ(r["available_updates"], c.expected) << c.manager;
  }
  ProgramsOnPath none({});
  EXPECT_EQ(check_windows_updates().dump(),
            R"({"error":"No se detectó gestor de paquetes soportado"})");
}

TEST_F(LinuxDiagnostics, UpdatesForRealWithAptSimulation) {
  if (!util::which("apt-get")) GTEST_SKIP() << "no apt-get here";
  // Real `apt-get -s upgrade`; the list refresh is answered here so the machine is untouched.
  util::CommandResult sim;
  ScopedFakeRunner run;
  run.fake.on([](const V&) { return true; },
              [&sim](const V& argv) {
                if (argv == V{"apt-get", "update"}) return util::CommandResult{0, "", ""};
                sim = util::system_runner().run(argv, 120, {});
                return sim;
              });
  Json r = check_windows_updates();
  EXPECT_EQ(r["manager"], "apt-get");
  ASSERT_EQ(run.fake.calls().back().argv, (V{"apt-get", "-s", "upgrade"}));
  ASSERT_EQ(sim.code, 0) << sim.err;
  size_t inst = 0;
  for (const auto& line : base::split_lines(sim.out)) inst += base::starts_with(line, "Inst ");
  EXPECT_EQ(r["count"], inst);
  for (const auto& name : r["available_updates"]) {
    EXPECT_NE(sim.out.find("Inst " + name.get<std::string>() + " "), std::string::npos) << name;
  }
  EXPECT_FALSE(r["raw"].get<std::string>().empty());
}

TEST_F(LinuxDiagnostics, UninstallRefusesAnythingButAPackageName) {
  ProgramsOnPath path({"apt-get"});
  ScopedFakeRunner run;
  for (const char* bad : {"", "  ", "vlc firefox", "*", "vlc*", "vlc\nreboot", "-y", "--purge",
                          "vlc;reboot", "$(reboot)", "`reboot`", "vlc'", "../x"}) {
    EXPECT_EQ(uninstall_app(bad).dump(), R"({"success":false,"error":"app_id invalido"})")
        << bad;
  }
  EXPECT_TRUE(run.fake.calls().empty());
}

TEST_F(LinuxDiagnostics, UninstallRunsTheRemoveLineAsRoot) {
  {
    ProgramsOnPath none({});
    ScopedFakeRunner run;
    EXPECT_EQ(uninstall_app("vlc")["error"], "No se detectó gestor de paquetes soportado");
    EXPECT_TRUE(run.fake.calls().empty());
  }
  ProgramsOnPath path({"dnf"});
  ScopedFakeRunner run;
  run.fake.otherwise({0, "Removed: vlc", ""});
  Json r = uninstall_app(" vlc ");
  EXPECT_EQ(run.fake.only_call().argv, testing::root_shell("dnf remove -y vlc"));
  EXPECT_EQ(run.fake.only_call().timeout, 300);
  EXPECT_EQ(r.dump(),
            R"({"success":true,"manager":"dnf","exit_code":0,"stdout":"Removed: vlc","stderr":""})");
}

TEST_F(LinuxDiagnostics, InstallBothPackagesInOneLine) {
  ProgramsOnPath path({"apt-get"});
  ScopedFakeRunner run;
  run.fake.otherwise({100, "", "E: Unable to locate package clamav"});
  Json r = install_diagnostic_tools(true);
  EXPECT_EQ(run.fake.only_call().argv,
            testing::root_shell(
                "DEBIAN_FRONTEND=noninteractive apt-get install -y smartmontools clamav"));
  EXPECT_EQ(run.fake.only_call().timeout, 900);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["manager"], "apt-get");
  EXPECT_EQ(r["exit_code"], 100);
  EXPECT_EQ(r["stderr"], "E: Unable to locate package clamav");

  ProgramsOnPath none({});
  EXPECT_EQ(install_diagnostic_tools(false).dump(),
            R"({"success":false,"error":"No se detectó gestor de paquetes soportado"})");
}

}  // namespace
}  // namespace tavro_agent::tools::linux
