/*
 * Tests the security tool group as a registry binds it. On Windows, each tool sends one fixed
 * PowerShell script through the fake runner. It returns the parsed output under its own member
 * next to success true. On Linux and macOS, every tool in the group returns the same Windows-only
 * failure and runs no command. script_output is tested on its own for how it picks between parsed
 * JSON, raw text, an error and null. The hours argument of review_security_events is checked for
 * its clamping and for where it lands in the script.
 */
#include <gtest/gtest.h>

#include "support/fake_runner.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/tools/security.h"

namespace tavro_agent::tools {
namespace {

// The group's rows as the registry binds them.
Registry& group_registry() {
  // Built once with Os::Linux and shared by every test. The Windows tests still expect scripts
  // from it, so the tools must read the platform each time they run, not when they are bound.
  static Registry r({security_group()}, base::Os::Linux);
  return r;
}

using base::Json;
using base::Os;
using base::ScopedPlatformForTesting;
using testing::ScopedFakeRunner;
using util::CommandResult;

// The tool name must be one that the group binds, because the result of get is dereferenced
// without a check. args defaults to an empty object, not null.
Json call(const std::string& tool, const Json& args = Json::object()) {
  return group_registry().get(tool)->runner(args);
}

// Puts a newline after each line and, when framed, one before the first line too. So
// lines({"a","b"}) gives "\na\nb\n", and the same call with framed false gives "a\nb\n".
std::string lines(std::initializer_list<const char*> ls, bool framed = true) {
  std::string s = framed ? "\n" : "";
  for (const char* l : ls) s += std::string(l) + "\n";
  return s;
}

// The scripts written out line by line, so that a lost line break or blank shows.
struct ScriptCase {
  // Registry name of the tool under test.
  const char* tool;
  // Key under which the tool returns the parsed script output, next to "success".
  const char* member;
  // Seconds the run is expected to be given. It is compared exactly against the timeout the fake
  // runner records.
  double timeout;
  std::string script;
};

// Holds the five tools whose script is fixed. review_security_events is left out because its
// script embeds the hours argument and is tested separately.
std::vector<ScriptCase> script_cases() {
  return {
      {"security_audit", "audit", 60,
       lines({R"S($o = [ordered]@{})S",
              R"S(try { $d = Get-MpComputerStatus; $o.defender = @{ realtime=$d.RealTimeProtectionEnabled; antivirus=$d.AntivirusEnabled; sigAge=$d.AntivirusSignatureAge; lastQuickScan=$d.QuickScanEndTime } } catch { $o.defender = "n/d" })S",
              R"S(try { $o.firewall = (Get-NetFirewallProfile | Select-Object Name,Enabled) } catch { $o.firewall = "n/d" })S",
              R"S(try { $o.uac = (Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System').EnableLUA } catch { $o.uac = "n/d" })S",
              R"S(try { $o.bitlocker = (Get-BitLockerVolume | Select-Object MountPoint,ProtectionStatus,VolumeStatus) } catch { $o.bitlocker = "n/d (requiere admin/edicion Pro)" })S",
              R"S(try { $o.admins = (Get-LocalGroupMember -SID 'S-1-5-32-544' | Select-Object -ExpandProperty Name) } catch { $o.admins = "n/d" })S",
              R"S($o | ConvertTo-Json -Depth 5 -Compress)S"})},
      {"list_open_ports", "listening", 60,
       lines({R"S(Get-NetTCPConnection -State Listen | ForEach-Object {)S",
              R"S(  $p = (Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue))S",
              R"S(  [pscustomobject]@{ local="$($_.LocalAddress):$($_.LocalPort)"; pid=$_.OwningProcess; process=$p.ProcessName })S",
              R"S(} | Sort-Object local -Unique | ConvertTo-Json -Depth 3 -Compress)S"})},
      {"list_network_connections", "connections", 60,
       lines({R"S(Get-NetTCPConnection -State Established | ForEach-Object {)S",
              R"S(  $p = (Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue))S",
              R"S(  [pscustomobject]@{ remote="$($_.RemoteAddress):$($_.RemotePort)"; process=$p.ProcessName; pid=$_.OwningProcess })S",
              R"S(} | ConvertTo-Json -Depth 3 -Compress)S"})},
      {"list_persistence", "persistence", 90,
       lines({R"S($o = [ordered]@{})S",
              R"S(try { $o.run_hklm = (Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' -ErrorAction SilentlyContinue).PSObject.Properties | Where-Object {$_.Name -notlike 'PS*'} | ForEach-Object { @{name=$_.Name; cmd=$_.Value} } } catch {})S",
              R"S(try { $o.run_hkcu = (Get-ItemProperty 'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' -ErrorAction SilentlyContinue).PSObject.Properties | Where-Object {$_.Name -notlike 'PS*'} | ForEach-Object { @{name=$_.Name; cmd=$_.Value} } } catch {})S",
              R"S(try { $o.tasks = (Get-ScheduledTask | Where-Object {$_.State -ne 'Disabled'} | Select-Object -First 60 TaskName,TaskPath) } catch {})S",
              R"S(try { $o.autoservices = (Get-CimInstance Win32_Service | Where-Object {$_.StartMode -eq 'Auto'} | Select-Object -First 60 Name,PathName,StartName) } catch {})S",
              R"S($o | ConvertTo-Json -Depth 5 -Compress)S"})},
      {"list_local_users", "accounts", 60,
       lines({R"S($o = [ordered]@{})S",
              R"S(try { $o.users = (Get-LocalUser | Select-Object Name,Enabled,LastLogon,PasswordRequired,PasswordExpires) } catch { $o.users = "n/d" })S",
              R"S(try { $o.admins = (Get-LocalGroupMember -SID 'S-1-5-32-544' | Select-Object -ExpandProperty Name) } catch { $o.admins = "n/d" })S",
              R"S($o | ConvertTo-Json -Depth 4 -Compress)S"})},
  };
}

// Fixed argv prefix. The script is always the single argument after "-Command".
const std::vector<std::string> kPowerShell = {"powershell", "-NoProfile", "-NonInteractive",
                                              "-Command"};

TEST(SecurityTools, WindowsSendsEachScriptExactlyAndReturnsItsJson) {
  ScopedPlatformForTesting windows(Os::Windows);
  for (const auto& c : script_cases()) {
    SCOPED_TRACE(c.tool);
    ScopedFakeRunner runner;
    // The fake output has leading spaces and a trailing CRLF, so the expected result shows the
    // output is trimmed before it is parsed. It also shows that true and null inside a nested
    // array come through unchanged.
    runner.fake.on("powershell", {0, "  {\"a\":1,\"b\":[true,null]}\r\n", ""});
    Json r = call(c.tool);
    EXPECT_EQ(r, (Json{{"success", true}, {c.member, Json{{"a", 1}, {"b", {true, nullptr}}}}}));
    auto sent = runner.fake.only_call();
    std::vector<std::string> expected = kPowerShell;
    // The UTF-8 output prefix is joined straight onto the script. The framed script begins with a
    // newline, so the script proper starts on a line of its own.
    expected.push_back(util::kPowerShellUtf8Output + c.script);
    EXPECT_EQ(sent.argv, expected);
    EXPECT_EQ(sent.timeout, c.timeout);
  }
}

// Covers all six tools of the group, review_security_events included, and expects the same Spanish
// message from every one.
TEST(SecurityTools, EverywhereElseTheWindowsOnlyFailureAndNoCommand) {
  for (Os os : {Os::Linux, Os::MacOS}) {
    ScopedPlatformForTesting pretend(os);
    ScopedFakeRunner runner;
    for (const char* tool : {"security_audit", "list_open_ports", "list_network_connections",
                             "list_persistence", "list_local_users", "review_security_events"}) {
      EXPECT_EQ(call(tool), (Json{{"success", false},
                                  {"error", "Tool de seguridad disponible solo en Windows por ahora."}}))
          << tool;
    }
    // One runner serves all six calls for each OS, so an empty call list proves that none of them
    // reached a command.
    EXPECT_TRUE(runner.fake.calls().empty());
  }
}

// The cases trace the rules. Output that parses as JSON wins even with status 1 and text on
// stderr. A JSON string becomes a plain string. Non-empty output that does not parse becomes
// {"_raw": trimmed text}. Blank output with a nonzero status becomes {"_error": trimmed stderr}.
// Blank output with status 0 gives null and ignores stderr.
TEST(ScriptOutput, DecidedByOutputThenStatus) {
  struct Case {
    CommandResult run;
    Json expected;
  };
  // 7000 characters, so the _raw case shows the text cut to its first 6000.
  const std::string long_text(7000, 'z');
  // 800 characters, so the _error case shows stderr cut to its first 500.
  const std::string long_err(800, 'e');
  std::vector<Case> cases = {
      {{0, R"({"Name":"x"})", ""}, Json{{"Name", "x"}}},
      {{1, "[1,2]\n", "warning"}, Json::array({1, 2})},
      {{0, "\"texto\"", ""}, "texto"},
      {{0, "sin eventos o sin permisos\r\n", ""}, Json{{"_raw", "sin eventos o sin permisos"}}},
      {{0, long_text, ""}, Json{{"_raw", long_text.substr(0, 6000)}}},
      {{0, "{broken", ""}, Json{{"_raw", "{broken"}}},
      {{1, "  \n", "  Get-NetTCPConnection : not found \n"},
       Json{{"_error", "Get-NetTCPConnection : not found"}}},
      {{1, "", long_err}, Json{{"_error", long_err.substr(0, 500)}}},
      {{124, "", "timeout"}, Json{{"_error", "timeout"}}},
      {{127, "", "No such file or directory"}, Json{{"_error", "No such file or directory"}}},
      {{0, "", "ignored"}, nullptr},
      {{0, " \n", ""}, nullptr},
  };
  for (const auto& c : cases) {
    // Prints both streams on failure, since some cases differ only in stderr.
    EXPECT_EQ(script_output(c.run), c.expected) << c.run.out << " / " << c.run.err;
  }
}

// The cases trace the clamping. Null and 0 both give the default 24, not the lower bound. 1000 is
// capped at 168 and -5 is raised to 1. The string "12" is read as 12, and 6.9 is truncated to 6.
// The returned "hours" is the clamped value, not the argument.
TEST(SecurityEvents, HoursAreClampedAndPlacedInTheScript) {
  ScopedPlatformForTesting windows(Os::Windows);
  struct Case {
    Json hours;
    int64_t expected;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 24},
                                         {0, 24},
                                         {1000, 168},
                                         {-5, 1},
                                         {"12", 12},
                                         {6.9, 6},
                                         {168, 168}}) {
    ScopedFakeRunner runner;
    // This is the text the script's own catch branch prints. Since it is not JSON, it comes back
    // under "_raw" with the newline trimmed.
    runner.fake.on("powershell", {0, "sin eventos o sin permisos\n", ""});
    Json args = Json{{"hours", c.hours}};
    Json r = call("review_security_events", args);
    EXPECT_EQ(r, (Json{{"success", true},
                       {"hours", c.expected},
                       {"events", Json{{"_raw", "sin eventos o sin permisos"}}}}))
        << c.hours.dump();
    auto sent = runner.fake.only_call();
    // This tool gets 90 seconds, like list_persistence, not the 60 of the others.
    EXPECT_EQ(sent.timeout, 90);
    // A single unframed line, unlike the other scripts. Only the clamped number changes between
    // cases.
    std::string expected =
        "$ids=4625,4720,4728,4732,4756;$start=(Get-Date).AddHours(-" + std::to_string(c.expected) +
        ");try { Get-WinEvent -FilterHashtable @{LogName='Security';Id=$ids;StartTime=$start} "
        "-MaxEvents 200 -ErrorAction Stop | Select-Object TimeCreated,Id,@{n='msg';e={$_.Message."
        "Split([Environment]::NewLine)[0]}} | ConvertTo-Json -Depth 3 -Compress } catch { 'sin "
        "eventos o sin permisos' }";
    EXPECT_EQ(sent.argv.back(), util::kPowerShellUtf8Output + expected);
  }
  // This runner records both of the calls below. The count at the end shows that only the first
  // one ran a command.
  ScopedFakeRunner runner;
  // With no arguments at all, not even a "hours" key, the default of 24 still applies.
  EXPECT_EQ(call("review_security_events")["hours"], 24) << "no argument at all";
  // A string that is not a number throws instead of falling back to 24, and it does so before any
  // command runs.
  EXPECT_THROW(call("review_security_events", {{"hours", "un dia"}}), std::exception);
  EXPECT_TRUE(runner.fake.calls_with("AddHours(-24)").size() == 1);
}

TEST(SecurityTools, SingleListeningEndpointStaysAnObject) {
  ScopedPlatformForTesting windows(Os::Windows);
  ScopedFakeRunner runner;
  // A single endpoint comes back from PowerShell as one object rather than an array.
  runner.fake.on("powershell",
                 {0, R"({"local":"0.0.0.0:445","pid":4,"process":"System"})", ""});
  Json r = call("list_open_ports");
  // The object is passed through as it is. It is not wrapped in an array.
  EXPECT_TRUE(r["listening"].is_object());
  EXPECT_EQ(r["listening"]["process"], "System");
}

}  // namespace
}  // namespace tavro_agent::tools
