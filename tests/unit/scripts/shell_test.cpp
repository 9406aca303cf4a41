/*
 * Tests execute_shell_command on Windows, macOS and Linux, and the Base64 carriers used for
 * elevated runs on Windows. Real Linux runs check the shell table, output trimming and the
 * time-out. The other tests switch the platform, call the matching function through shell_of, and
 * use a recording runner to check argv, refusals, clamped time limits and elevated results. The
 * Windows carrier tests decode the Base64 texts with Python as an independent decoder. They then
 * check how the fixed markers in the outer script's stdout are parsed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/catalogue.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/exec_common.h"
#include "tavro_agent/tools/linux/shell.h"
#include "tavro_agent/tools/mac/shell.h"
#include "tavro_agent/tools/scripts.h"
#include "tavro_agent/tools/win/shell.h"

namespace tavro_agent::tools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::Os;
using base::ScopedPlatformForTesting;
using testing::ScopedFakeRunner;
using util::CommandResult;
using Argv = std::vector<std::string>;

using ShellFn = Json (*)(std::optional<std::string>, std::string, bool, int64_t, std::string);

// Any platform other than Windows and MacOS gets the Linux function.
ShellFn shell_of(Os os) {
  switch (os) {
    case Os::Windows:
      return &win::execute_shell_command;
    case Os::MacOS:
      return &mac::execute_shell_command;
    default:
      return &linux::execute_shell_command;
  }
}

// ---- Linux, for real ---------------------------------------------------------------------

TEST(ShellLinuxReal, RunsInALoginShellOfTheTable) {
  struct Case {
    std::optional<std::string> shell;
    const char* out;
  } cases[] = {{std::nullopt, "/bin/bash"}, {"cmd", "/bin/sh"}, {"Zsh", "/bin/zsh"}};
  for (const auto& c : cases) {
    Json r =
        linux::execute_shell_command(c.shell, "echo \"$0\"; echo e >&2; exit 4", false, 10, "ver");
    // A non-zero exit gives success false, with the exit code, stdout and stderr all reported.
    EXPECT_EQ(r, (Json{{"success", false},
                       {"exit_code", 4},
                       {"stdout", std::string(c.out) + "\n"},
                       {"stderr", "e\n"},
                       {"purpose", "ver"}}))
        << c.shell.value_or("null");
  }
  Json ok =
      linux::execute_shell_command(std::nullopt, "printf '%s' \"$HOME\" | wc -c", false, 10, "");
  EXPECT_EQ(ok["success"], true);
}

TEST(ShellLinuxReal, CutsAndTimeOut) {
  // 7000 letters then END on stdout, and 3000 NUL bytes on stderr.
  Json big = linux::execute_shell_command(
      "bash", "head -c 7000 /dev/zero | tr '\\0' a; echo -n END; head -c 3000 /dev/zero >&2", false,
      10, "");
  std::string out = big["stdout"];
  // Shell output keeps the last 6000 characters of stdout and the last 2000 of stderr.
  EXPECT_EQ(out.size(), 6000u);
  EXPECT_TRUE(base::ends_with(out, "aEND"));
  EXPECT_EQ(big["stderr"].get<std::string>().size(), 2000u);

  Json slow = linux::execute_shell_command("sh", "sleep 30", false, 1, "dormir");
  // The time-out result holds only success, the error and the purpose.
  EXPECT_EQ(slow, (Json{{"success", false}, {"error", "timeout"}, {"purpose", "dormir"}}));
}

// ---- the table and the refusals, every platform -------------------------------------------

TEST(Shell, EachPlatformsTableAndRefusals) {
  struct Case {
    Os os;
    std::optional<std::string> shell;
    // Windows refuses the POSIX shells, macOS maps powershell and sh to bash and cmd to zsh, and
    // Linux maps cmd to sh. An empty name is refused.
    Argv program;  // empty: refused
  } cases[] = {
      {Os::Windows, std::nullopt, {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command"}},
      {Os::Windows, "PowerShell", {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command"}},
      {Os::Windows, "cmd", {"cmd.exe", "/d", "/s", "/c"}},
      {Os::Windows, "bash", {}},
      {Os::Windows, "SH", {}},
      {Os::Windows, "zsh", {}},
      {Os::MacOS, std::nullopt, {"/bin/bash", "-lc"}},
      {Os::MacOS, "powershell", {"/bin/bash", "-lc"}},
      {Os::MacOS, "cmd", {"/bin/zsh", "-lc"}},
      {Os::MacOS, "sh", {"/bin/bash", "-lc"}},
      {Os::MacOS, "zsh", {"/bin/zsh", "-lc"}},
      {Os::MacOS, "fish", {}},
      {Os::Linux, "cmd", {"/bin/sh", "-lc"}},
      {Os::Linux, "Zsh", {"/bin/zsh", "-lc"}},
      {Os::Linux, "", {}},
  };
  for (const auto& c : cases) {
    ScopedPlatformForTesting os(c.os);
    ScopedFakeRunner fake;
    // Every call returns x on stdout, so a run can be told apart from a refusal.
    fake.fake.otherwise({0, "x", ""});
    // The command holds $HOME and single quotes, and must reach the shell unchanged as the last
    // argument.
    Json r = shell_of(c.os)(c.shell, "dir $HOME 'a'", false, 60, "");
    std::string label = c.shell.value_or("null");
    if (c.program.empty()) {
      // The refusal names the shell in lower case and has no purpose key.
      EXPECT_EQ(r, (Json{{"success", false},
                         {"error", "shell no soportado: " + base::to_lower(*c.shell)}}))
          << label;
      EXPECT_TRUE(fake.fake.calls().empty()) << label;
      continue;
    }
    Argv expected = c.program;
    expected.push_back("dir $HOME 'a'");
    EXPECT_EQ(fake.fake.only_call().argv, expected) << label;
    EXPECT_EQ(r["stdout"], "x");
  }
}

TEST(Shell, BlankCommandAndClampedTimeLimit) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "", ""});
  for (Os os : {Os::Windows, Os::MacOS, Os::Linux}) {
    ScopedPlatformForTesting p(os);
    // Whitespace-only commands are refused on every platform before any call.
    EXPECT_EQ(shell_of(os)(std::nullopt, " \n ", false, 60, "p"),
              (Json{{"success", false}, {"error", "command vacio"}}));
    // The empty command is refused before the shell name is even looked at.
    EXPECT_EQ(shell_of(os)("fish", "", true, 60, "p")["error"], "command vacio");
  }
  EXPECT_TRUE(fake.fake.calls().empty());
  ScopedPlatformForTesting p(Os::MacOS);
  // One plain and one elevated call: both clamp the limit to the range 1 to 600, so 0 becomes 1
  // and 5000 becomes 600.
  mac::execute_shell_command(std::nullopt, "ls", false, 0, "");
  mac::execute_shell_command(std::nullopt, "ls", true, 5000, "");
  auto calls = fake.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].timeout, 1);
  EXPECT_EQ(calls[1].timeout, 600);
}

TEST(Shell, ANulCharacterIsRefusedBeforeAnythingRuns) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "", ""});
  // The NUL hides a second command; the explicit length of 20 keeps the bytes after it in the
  // string.
  const std::string command("echo a\0; echo HIDDEN", 20);
  const Json refused = {{"success", false},
                        {"error",
                         "command contiene un carácter NUL (\\u0000): el sistema cortaría el texto "
                         "en ese punto y ejecutaría otra cosa; no se ha ejecutado nada"}};
  for (Os os : {Os::Windows, Os::MacOS, Os::Linux}) {
    ScopedPlatformForTesting p(os);
    // The check comes before the elevated path too, so both modes refuse alike.
    for (bool elevate : {false, true}) {
      EXPECT_EQ(shell_of(os)(std::nullopt, command, elevate, 60, "p"), refused)
          << static_cast<int>(os) << " elevate " << elevate;
    }
  }
  EXPECT_TRUE(fake.fake.calls().empty());
}

// ---- elevated on macOS and Linux -----------------------------------------------------------

TEST(ShellElevated, MacGoesUnchangedToTheAdministratorDialog) {
  ScopedPlatformForTesting mac(Os::MacOS);
  ScopedFakeRunner fake;
  // A variable, both quote kinds and a backslash, which must all reach the dialog line unchanged.
  const std::string command = "echo \"$USER\" 'x' \\ done";
  fake.fake.otherwise({1, "", "execution error: User canceled. (-128)"});
  // The shell name plays no part here: the dialog line is built from the command alone.
  Json r = mac::execute_shell_command("zsh", command, true, 30, "admin");
  EXPECT_EQ(fake.fake.only_call().argv,
            (Argv{"osascript", "-e", util::osascript_admin_line(command)}));
  EXPECT_EQ(r, (Json{{"success", false},
                     {"elevated_exit_code", 1},
                     {"stdout", ""},
                     {"stderr", "execution error: User canceled. (-128)"},
                     {"purpose", "admin"}}));
  fake.fake.otherwise({124, "", "timeout"});
  // On macOS, a time-out result from the runner is reported as elevated exit code 124.
  EXPECT_EQ(mac::execute_shell_command(std::nullopt, "x", true, 30, "")["elevated_exit_code"], 124);
}

TEST(ShellElevated, LinuxGoesThroughRootOrPasswordlessSudo) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, std::string(7000, 'o'), std::string(1500, 'e')});
  // Elevation ignores the shell name: cmd, which maps to sh in a normal run, runs as bash here.
  Json r = linux::execute_shell_command("cmd", "systemctl status 'a b'", true, 30, "s");
  // When the test runs as root the shell runs directly; otherwise it runs through sudo -n, which
  // fails instead of asking for a password.
  Argv expected = ::geteuid() == 0
                      ? Argv{"/bin/bash", "-lc", "systemctl status 'a b'"}
                      : Argv{"sudo", "-n", "/bin/bash", "-lc", "systemctl status 'a b'"};
  EXPECT_EQ(fake.fake.only_call().argv, expected);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["elevated_exit_code"], 0);
  // Elevated output keeps 6000 characters of stdout but only 1000 of stderr.
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 6000u);
  EXPECT_EQ(r["stderr"].get<std::string>().size(), 1000u);
  EXPECT_EQ(r["purpose"], "s");
}

// ---- elevated on Windows: the carrier ------------------------------------------------------

// Decodes with Python's own Base64 and UTF-16 codecs, writing the bytes to files so that no
// line end is touched on the way back.
std::vector<std::string> decode_with_python(const std::vector<std::string>& b64s) {
  testing::TempDir dir;
  // validate=True rejects characters outside the Base64 alphabet. Each text is decoded from
  // UTF-16LE and written as UTF-8 to out0, out1 and so on.
  Argv argv{"python3", "-c",
            "import base64,sys\n"
            "for i, t in enumerate(sys.argv[2:]):\n"
            "  open(sys.argv[1] + str(i), 'wb').write("
            "base64.b64decode(t, validate=True).decode('utf-16-le').encode('utf-8'))",
            (dir / "out").string()};
  argv.insert(argv.end(), b64s.begin(), b64s.end());
  // Needs python3 on the search path; on failure, Python's stderr is shown.
  auto r = util::run_cmd(argv, 60);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> out;
  for (size_t i = 0; i < b64s.size(); ++i) {
    // The files are read back as raw bytes, so CR and LF compare exactly.
    out.push_back(testing::read_bytes(dir / ("out" + std::to_string(i))));
  }
  return out;
}

// The Base64 text inside FromBase64String('...').
std::string base64_in(const std::string& script) {
  // Returns the text between the first FromBase64String(' and the next single quote, or empty when
  // the opening is missing. Base64 text holds no quote, so the first quote ends it.
  const std::string open = "FromBase64String('";
  size_t a = script.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  return script.substr(a, script.find('\'', a) - a);
}

// Variables, both quote kinds, backticks and CRLF, characters beyond Latin-1 including one that
// needs a surrogate pair in UTF-16, cmd metacharacters, and here-string delimiters.
const std::vector<std::string> kTricky = {
    "Write-Output $env:TEMP; Write-Output 'single' \"double\"",
    "$a = \"`$b `n\"; echo `\"x`\"\r\nGet-ChildItem | % { $_.Name } # fin",
    "echo ’curly’ ‘quotes’ “dq” — ñ 😀",
    "echo %PATH% & echo ^| > nul",
    "'@\n@'\n'",
};

TEST(ShellCarrier, Base64OfUtf16RoundTripsThroughAnIndependentDecoder) {
  std::vector<std::string> encoded;
  for (const auto& command : kTricky) {
    encoded.push_back(win::powershell_base64(command));
    // Only the standard Base64 alphabet and padding appear.
    EXPECT_EQ(encoded.back().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
  }
  EXPECT_EQ(decode_with_python(encoded), kTricky);
  // One letter is two UTF-16LE bytes, and so four Base64 characters ending in one pad; empty input
  // gives empty output.
  EXPECT_EQ(win::powershell_base64("A"), "QQA=");
  EXPECT_EQ(win::powershell_base64(""), "");
}

TEST(ShellCarrier, ElevatedPowerShellScriptCarriesTheCommandOnlyAsBase64) {
  std::vector<std::string> carried;
  for (const auto& command : kTricky) {
    const std::string outer = win::elevated_powershell_script(command);
    // Nothing of the command's own text is in the outer script, and no double quote at all.
    EXPECT_EQ(outer.find("$env:TEMP"), std::string::npos);
    EXPECT_EQ(outer.find('"'), std::string::npos);
    EXPECT_EQ(outer.find('\n'), std::string::npos);
    // The inner script is a single-quoted literal; un-doubling its quotes gives the script the
    // elevated PowerShell runs, which decodes the command from Base64 itself.
    const std::string open = "$t = '";
    // The inner script sits between $t = ' and '; $i = . Doubled single quotes are PowerShell's
    // escape inside a single-quoted literal, so un-doubling them gives back the text.
    size_t a = outer.find(open) + open.size();
    size_t b = outer.find("'; $i = ", a);
    ASSERT_NE(b, std::string::npos);
    const std::string inner = base::replace_all(outer.substr(a, b - a), "''", "'");
    // The command's errors go to __ERR__, and all of its output goes to __OUT__.
    EXPECT_EQ(inner, "& { & ([ScriptBlock]::Create(" + win::powershell_decoded(command) +
                         ")) 2> '__ERR__' } *> '__OUT__'");
    carried.push_back(base64_in(inner));
  }
  EXPECT_EQ(decode_with_python(carried), kTricky);
  const std::string outer = win::elevated_powershell_script("Get-Date");
  // Two files from GetTempFileName take the output. The outer script prints stdout, a --STDERR--
  // line, stderr, and --EXIT-- with the exit code, then deletes both files.
  for (const char* part :
       {"$o = [System.IO.Path]::GetTempFileName(); $e = [System.IO.Path]::GetTempFileName();",
        "Start-Process powershell.exe -ArgumentList "
        "'-NoProfile','-NonInteractive','-EncodedCommand',$b -Verb RunAs -Wait -PassThru "
        "-WindowStyle Hidden;",
        "Get-Content -LiteralPath $o; Write-Output '--STDERR--'; Get-Content -LiteralPath $e; "
        "Write-Output ('--EXIT--' + $p.ExitCode); Remove-Item -LiteralPath $o, $e"}) {
    EXPECT_NE(outer.find(part), std::string::npos) << part;
  }
}

TEST(ShellCarrier, ElevatedCmdScriptCarriesTheCommandOnlyAsBase64) {
  std::vector<std::string> carried;
  for (const auto& command : kTricky) {
    const std::string outer = win::elevated_cmd_script(command);
    // No double quote and no part of the command's own text appear in the outer script.
    EXPECT_EQ(outer.find('"'), std::string::npos);
    EXPECT_EQ(outer.find("%PATH%"), std::string::npos);
    carried.push_back(base64_in(outer));
  }
  EXPECT_EQ(decode_with_python(carried), kTricky);
  // The line's template is the second Base64 text; the path goes in before the command, so a
  // command that holds the placeholder's name is not touched.
  const std::string outer = win::elevated_cmd_script("dir");
  const std::string after_command = outer.substr(outer.find("; $t = "));
  EXPECT_EQ(decode_with_python({base64_in(after_command)}),
            std::vector<std::string>{"(__CMD__) > \"__OUT__\" 2>&1"});
  // The path replaces __OUT__ before the command replaces __CMD__, and the line is wrapped in $q
  // on both sides before cmd /d /s /c receives it.
  EXPECT_NE(outer.find("; $l = $t.Replace('__OUT__', $f).Replace('__CMD__', $c); $p = "
                       "Start-Process cmd.exe -ArgumentList '/d','/s','/c',($q + $l + $q) -Verb "
                       "RunAs -Wait -PassThru -WindowStyle Hidden;"),
            std::string::npos);
}

TEST(ShellElevated, WindowsRunsTheOuterScriptAndReadsItsLines) {
  ScopedPlatformForTesting win(Os::Windows);
  ScopedFakeRunner fake;
  const std::string command = "Write-Output $env:TEMP 'single' \"double\"";
  // The outer stdout: the command's output, the --STDERR-- marker, one line, then --EXIT--0.
  fake.fake.otherwise({0, "C:\\Temp single double\n--STDERR--\nwarn\n--EXIT--0\n", ""});
  Json r = win::execute_shell_command(std::nullopt, command, true, 90, "p");
  auto call = fake.fake.only_call();
  EXPECT_EQ(call.argv,
            (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                  util::kPowerShellUtf8Output + win::elevated_powershell_script(command)}));
  EXPECT_EQ(call.timeout, 90);
  // stdout is everything before the --EXIT-- line with its last newline dropped, the --STDERR--
  // part included. stderr comes from the outer process's own stderr, empty here.
  EXPECT_EQ(r, (Json{{"success", true},
                     {"elevated_exit_code", 0},
                     {"stdout", "C:\\Temp single double\n--STDERR--\nwarn"},
                     {"stderr", ""},
                     {"purpose", "p"}}));

  // Three --EXIT-- lines: only the one with a number gives the exit code 3, and stdout ends at the
  // first of them.
  fake.fake.otherwise({0, "a\n--EXIT--x\n--EXIT--3\n--EXIT--\n", ""});
  Json cmd = win::execute_shell_command("CMD", "dir", true, 60, "");
  EXPECT_EQ(fake.fake.calls().back().argv[4],
            util::kPowerShellUtf8Output + win::elevated_cmd_script("dir"));
  EXPECT_EQ(cmd["elevated_exit_code"], 3);
  EXPECT_EQ(cmd["stdout"], "a");
  // Exit code 3 makes success false.
  EXPECT_EQ(cmd["success"], false);
}

TEST(ShellElevated, WindowsRefusedPromptAndTimeOutLeaveNoExitCode) {
  ScopedPlatformForTesting win(Os::Windows);
  ScopedFakeRunner fake;
  struct Case {
    CommandResult outer;
    const char* stdout_text;
  } cases[] = {
      {{1, "--STDERR--\n--EXIT--\n",
        "Start-Process : This command cannot be run due to the error: The operation was "
        "canceled by the user."},
       "--STDERR--"},
      {{124, "", "timeout"}, ""},
  };
  for (const auto& c : cases) {
    fake.fake.otherwise(c.outer);
    Json r = win::execute_shell_command(std::nullopt, "Get-Date", true, 60, "");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["elevated_exit_code"], nullptr);
    EXPECT_EQ(r["stdout"], c.stdout_text);
    // The outer process's stderr keeps its last 1000 characters.
    EXPECT_EQ(r["stderr"], base::tail_chars(c.outer.err, 1000));
  }
  // Outer PowerShell failing with an elevated exit code of 0 is still a failure.
  fake.fake.otherwise({1, "--EXIT--0\n", "x"});
  // Outer exit 1 makes success false despite --EXIT--0.
  EXPECT_EQ(win::execute_shell_command(std::nullopt, "x", true, 60, "")["success"], false);
}

// ---- the group's rows ------------------------------------------------------------------------

TEST(ScriptsGroup, RowsMatchTheCatalogueOnEveryPlatform) {
  std::map<std::string, tools::ToolInfo> expected;
  for (const auto& info : testing::catalogue()) expected[info.name] = info;
  for (Os os : {Os::Windows, Os::MacOS, Os::Linux}) {
    // Each platform loads the same two rows, shell first; each row's confirmation flag and
    // description must equal the catalogue entry of the same name.
    auto rows = scripts::scripts_group().load(os);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "execute_shell_command");
    EXPECT_EQ(rows[1].name, "execute_script");
    for (const auto& row : rows) {
      EXPECT_EQ(row.requires_confirmation, expected[row.name].requires_confirmation);
      EXPECT_EQ(row.description, expected[row.name].description);
    }
  }
}

TEST(ScriptsGroup, RowsBindTheirArgumentsAndDefaults) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "ok", ""});
  auto rows = scripts::scripts_group().load(Os::Linux);
  // timeout_seconds given as the string 5 becomes 5, a null shell means the default bash, and a
  // missing purpose becomes empty.
  Json r = rows[0].runner(Json{{"command", "true"}, {"timeout_seconds", "5"}, {"shell", nullptr}});
  EXPECT_EQ(fake.fake.only_call().argv, (Argv{"/bin/bash", "-lc", "true"}));
  EXPECT_EQ(fake.fake.only_call().timeout, 5);
  EXPECT_EQ(r["purpose"], "");
  // An empty argument object takes every default and reaches the empty-code refusal.
  EXPECT_EQ(rows[1].runner(Json::object())["error"], "code vacio");
  // A key named lang, which is not one of the tool's arguments, throws ToolArgumentError instead
  // of being ignored.
  EXPECT_THROW(rows[1].runner(Json{{"lang", "python"}}), base::ToolArgumentError);
}

}  // namespace
}  // namespace tavro_agent::tools
