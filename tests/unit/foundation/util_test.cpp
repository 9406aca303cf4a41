/*
 * Tests the tools::util process and platform helpers. run_cmd and launch_cmd run real programs,
 * while the shell, sudo, PowerShell and osascript wrappers go through a fake runner. Path lookup
 * uses a fake probe, and Unicode typing uses a recording key sender; Windows elevation and
 * command-line quoting are covered too. ScopedPlatformForTesting makes the code act as the named
 * Os for its scope. The scoped fake runner, path probe and key sender are installed for their
 * scope, so Windows and macOS branches run on this host and their calls are recorded. Results are
 * compared as CommandResult values: exit code, standard output and standard error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::util {
namespace {

using base::Os;
using base::ScopedPlatformForTesting;
using testing::ScopedFakeRunner;

// A program that cannot be started reports 127 with empty stdout and non-empty stderr, both for an
// absolute path and for a bare name.
TEST(RunCmd, MissingProgramIs127WithTheSystemsText) {
  auto r = run_cmd({"/nonexistent/definitely-not-here", "x"}, 5);
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_EQ(run_cmd({"tavro-no-such-program-xyz"}, 5).code, 127);
}

// With a 1 second limit the result is exactly 124, an empty stdout and "timeout"; the line printed
// before the sleep is discarded.
TEST(RunCmd, TimeOutKillsTheChildAndDropsPartialOutput) {
  auto r = run_cmd({"/bin/sh", "-c", "echo partial; sleep 30"}, 1);
  EXPECT_EQ(r, (CommandResult{124, "", "timeout"}));
}

TEST(RunCmd, TimeOutKillsOnlyTheChildNotItsGrandchild) {
  testing::TempDir dir;
  // The shell backgrounds a sleep, writes its pid to this file and waits for it.
  auto pidfile = dir / "grandchild.pid";
  // The grandchild keeps the pipes open; the limit still ends the call.
  auto r = run_cmd({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"}, 1);
  EXPECT_EQ(r, (CommandResult{124, "", "timeout"}));
  pid_t grandchild = std::stoi(testing::read_bytes(pidfile));
  // Signal 0 only tests that the process exists. The SIGKILL afterwards ends the sleep so it does
  // not outlive the test.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild must survive";
  ::kill(grandchild, SIGKILL);
}

TEST(LaunchCmd, AnEndedProgramSaysHowAndOneStillRunningIsLeftRunning) {
  // A finished program gives its exit code and stderr but no stdout: here 3 and "sin app\n", while
  // "fuera" is dropped.
  EXPECT_EQ(launch_cmd({"/bin/sh", "-c", "echo 'sin app' >&2; echo fuera; exit 3"}, 10),
            (CommandResult{3, "", "sin app\n"}));
  EXPECT_EQ(launch_cmd({"tavro-no-such-program-xyz"}, 1).code, 127);
  testing::TempDir dir;
  // The script receives this path as $1 because "sh" fills $0. It creates the file after a
  // half-second sleep, long after the 0.05 second watch has returned 124.
  auto flag = dir / "done";
  // Still running when the watch ends: reported as such, and it goes on to its end.
  auto r = launch_cmd({"/bin/sh", "-c", "sleep 0.5; echo late >&2; : > \"$1\"", "sh", flag.string()},
                      0.05);
  EXPECT_EQ(r.code, 124);
  // Polls up to 200 times 50 ms, about 10 seconds, for the file to appear.
  for (int i = 0; i < 200 && !std::filesystem::exists(flag); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(flag)) << "the launched program was stopped";
}

TEST(RunCmd, DecodesOutputAndNormalisesLineEnds) {
  // printf expands the escapes into CRLF, a lone CR and byte 0377. The result shows both endings
  // turned into LF and the invalid byte into U+FFFD.
  auto r = run_cmd({"/usr/bin/printf", "a\\r\\nb\\rc\\377\\n"}, 5);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "a\nb\nc\xEF\xBF\xBD\n");
  // On failure stdout stays empty and stderr is kept as written.
  auto e = run_cmd({"/bin/sh", "-c", "echo err >&2; exit 3"}, 5);
  EXPECT_EQ(e, (CommandResult{3, "", "err\n"}));
}

TEST(RunCmd, PassesArgumentsWithoutAShell) {
  // Each vector element reaches the program as one argument: $HOME is not expanded, the space does
  // not split the argument, and the quotes stay.
  auto r = run_cmd({"/bin/echo", "$HOME", "a b", "'q'"}, 5);
  EXPECT_EQ(r.out, "$HOME a b 'q'\n");
}

TEST(RunCmd, RunsInTheGivenFolder) {
  testing::TempDir dir;
  // The third argument sets the working directory; without it the child runs in the test's own
  // current directory.
  auto r = run_cmd({"/bin/pwd"}, 5, dir.path());
  EXPECT_EQ(r.out, dir.path().string() + "\n");
  EXPECT_EQ(run_cmd({"/bin/pwd"}, 5).out, std::filesystem::current_path().string() + "\n");
}

TEST(RunCmd, ANulCharacterIsRefusedAndNothingRuns) {
  using namespace std::string_literals;
  testing::TempDir dir;
  // A NUL in an argument, the program path, the working directory or a direct run_process argv
  // throws std::invalid_argument. The marker still being absent afterwards shows nothing ran.
  const std::string marker = (dir / "ran").string();
  // The system would see "echo a" only; the rest must not run either.
  EXPECT_THROW(run_cmd({"/bin/sh", "-c", "echo a\0; touch "s + marker}, 5), std::invalid_argument);
  EXPECT_THROW(run_cmd({"/bin/touch\0x"s, marker}, 5), std::invalid_argument);
  EXPECT_THROW(run_cmd({"/bin/touch", marker}, 5, dir.path().string() + "\0/x"s),
               std::invalid_argument);
  EXPECT_THROW(platform::run_process({"/bin/sh", "-c", "touch "s + marker + "\0x"s}, 5),
               std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Every wrapper is checked with the fake runner installed. Each must throw the shared
  // kNulInCommand message, and the fake must record no call, so the refusal comes before any
  // runner.
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "", ""});
  ScopedPlatformForTesting linux_os(Os::Linux);
  const std::string hidden = "ls\0; rm -rf /"s;
  std::function<void()> calls[] = {
      [&] { run_shell(hidden); },
      [&] { run_sudo_linux(hidden); },
      [&] { run_cmd({"apt-get", "install", "-y", "curl\0 evil"s}); },
      [&] {
        // These nested scopes switch platform only for that one call, so each wrapper reaches its
        // own platform branch.
        ScopedPlatformForTesting win(Os::Windows);
        run_powershell("Stop-Service 'x\0y'"s);
      },
      [&] {
        ScopedPlatformForTesting mac(Os::MacOS);
        run_osascript_sudo(hidden);
      },
  };
  for (auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "ran a command holding a NUL character";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), platform::kNulInCommand);
    }
  }
  EXPECT_TRUE(fake.fake.calls().empty());
}

// Where an operation belongs to another platform, the wrappers answer 127 with a fixed message and
// type_unicode throws; the fake sees no calls.
TEST(ScriptUtilities, OperationsOfOtherPlatformsAnswer127WithoutRunning) {
  ScopedFakeRunner fake;
  {
    ScopedPlatformForTesting linux_os(Os::Linux);
    EXPECT_EQ(run_powershell("Get-Date"),
              (CommandResult{127, "", "PowerShell not available on this platform"}));
    EXPECT_EQ(run_osascript_sudo("ls"),
              (CommandResult{127, "", "osascript is only available on macOS"}));
  }
  {
    ScopedPlatformForTesting mac(Os::MacOS);
    EXPECT_EQ(run_sudo_linux("ls"), (CommandResult{127, "", "run_sudo_linux is Linux-only"}));
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
    // runtime_error.
    EXPECT_THROW(
        {
          try {
            type_unicode("a");
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "type_unicode is Windows-only");
            throw;
          }
        },
        std::runtime_error);
  }
  EXPECT_TRUE(fake.fake.calls().empty());
}

TEST(ScriptUtilities, PowershellAndShellArgumentLists) {
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "ok", ""});
  {
    ScopedPlatformForTesting win(Os::Windows);
    // This call is recorded with the output encoding set to UTF-8 ahead of the command and the
    // timeout of 7. run_shell is recorded as the given shell with -lc and the command.
    run_powershell("Get-Date", 7);
  }
  run_shell("echo hi", 9, "/bin/zsh");
  auto calls = fake.fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
                                      "Get-Date"}));
  EXPECT_EQ(calls[0].timeout, 7);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/bin/zsh", "-lc", "echo hi"}));
}

TEST(SudoLinux, AsRootRunsBashLoginShellDirectly) {
  // This part runs only as root. run_sudo_linux must then really execute: $((6*7)) expands to 42
  // and id -u prints 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScopedPlatformForTesting linux_os(Os::Linux);
  auto r = run_sudo_linux("echo $((6*7)); id -u");
  EXPECT_EQ(r, (CommandResult{0, "42\n0\n", ""}));
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "", ""});
  run_sudo_linux("true", 33);
  // As root the recorded argv is bash -lc with the command, with no sudo in front of it.
  EXPECT_EQ(fake.fake.only_call().argv, (std::vector<std::string>{"/bin/bash", "-lc", "true"}));
}

// Reads an AppleScript string literal back, as osascript does.
std::string unescape_applescript(const std::string& line) {
  // These strings are the expected wrapper around the command. The function checks them, strips
  // them and undoes backslash escapes in the body.
  const std::string head = "do shell script \"";
  const std::string tail = "\" with administrator privileges";
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  std::string body = line.substr(head.size(), line.size() - head.size() - tail.size());
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // A backslash makes the next character literal. A bare quote in the body would mean the
    // command was not escaped and the literal would end early.
    if (body[i] == '\\' && i + 1 < body.size()) {
      out.push_back(body[++i]);
    } else {
      EXPECT_NE(body[i], '"') << "unescaped quote ends the literal early: " << line;
      out.push_back(body[i]);
    }
  }
  return out;
}

TEST(OsascriptSudo, CommandReachesTheRootShellUnchanged) {
  ScopedPlatformForTesting mac(Os::MacOS);
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "", ""});
  // Double quotes, backslashes, single quotes and a newline must each survive the AppleScript
  // escaping byte for byte.
  const std::vector<std::string> commands = {
      R"(echo "hello world")", R"(printf '%s\n' 'a\b')", R"(x="a\"b"; echo $x)",
      "line1\nline2", R"(\\server\share "\\")"};
  for (const auto& cmd : commands) {
    run_osascript_sudo(cmd, 50);
    // Each run appends a call, so back() is the one just made.
    auto call = fake.fake.calls().back();
    ASSERT_EQ(call.argv.size(), 3u);
    EXPECT_EQ(call.argv[0], "osascript");
    EXPECT_EQ(call.argv[1], "-e");
    EXPECT_EQ(unescape_applescript(call.argv[2]), cmd);
    EXPECT_EQ(call.timeout, 50);
  }
}

TEST(SudoHint, AppendedWhenSudoRefuses) {
  // The hint is appended after a space when the call failed and stderr mentions sudo in either
  // case. A success, or an unrelated failure, keeps stderr unchanged.
  EXPECT_EQ(with_sudo_hint({1, "", "sudo: a password is required\n"}).err,
            "sudo: a password is required\n [se requiere sudo sin contraseña o ejecutar el agente "
            "como root]");
  EXPECT_EQ(with_sudo_hint({1, "", "bash: SUDO: something"}).err,
            "bash: SUDO: something [se requiere sudo sin contraseña o ejecutar el agente como root]");
  EXPECT_EQ(with_sudo_hint({1, "", "plain failure"}).err, "plain failure");
  EXPECT_EQ(with_sudo_hint({0, "", "sudo: ok"}).err, "sudo: ok");
}

// Path probe over a set of file names and a map of environment variables. A listed file counts as
// both existing and executable, and an unset variable reads as empty.
class FakeProbe : public PathProbe {
 public:
  std::set<std::string> files;
  std::map<std::string, std::string> vars;
  bool exists(const std::string& p) override { return files.count(p) > 0; }
  bool is_executable_file(const std::string& p) override { return files.count(p) > 0; }
  std::string env(const std::string& n) override { return vars.count(n) ? vars[n] : ""; }
};

TEST(Locate, FindsKnownInstallPathsOnMacOS) {
  ScopedPlatformForTesting mac(Os::MacOS);
  FakeProbe probe;
  probe.vars["PATH"] = "/usr/bin:/bin";
  probe.files = {"/opt/homebrew/sbin/smartctl", "/usr/local/bin/smartctl"};
  ScopedPathProbe scope(probe);
  // PATH holds neither file, so locate falls back to known install folders and returns the
  // Homebrew sbin copy rather than /usr/local/bin. The .exe suffix is accepted here on macOS.
  EXPECT_EQ(locate("smartctl.exe"), "/opt/homebrew/sbin/smartctl");
  EXPECT_EQ(locate("unknowntool.exe"), std::nullopt);
  probe.files.insert("/usr/bin/smartctl");
  EXPECT_EQ(locate("smartctl.exe"), "/usr/bin/smartctl");  // the search path comes first
  // Once the BIN_DIR copy exists it is returned even though /usr/bin/smartctl is still present.
  probe.files.insert((BIN_DIR() / "smartctl.exe").string());
  EXPECT_EQ(locate("smartctl.exe"), (BIN_DIR() / "smartctl.exe").string());  // then bundled
}

TEST(Locate, WindowsUsesPathextAndItsOwnTableOnly) {
  ScopedPlatformForTesting win(Os::Windows);
  FakeProbe probe;
  // The second PATH entry ends in a backslash, yet which returns C:\Tools\clamscan.EXE: no doubled
  // separator, and the extension spelled as in PATHEXT.
  probe.vars["PATH"] = "C:\\Windows;C:\\Tools\\";
  probe.vars["PATHEXT"] = ".COM;.EXE;.BAT";
  probe.files = {"C:\\Tools\\clamscan.EXE", "/opt/homebrew/bin/clamscan"};
  ScopedPathProbe scope(probe);
  EXPECT_EQ(which("clamscan"), "C:\\Tools\\clamscan.EXE");
  EXPECT_EQ(which("nothing"), std::nullopt);
  probe.files = {"/opt/homebrew/bin/clamscan",
                 "C:\\Program Files (x86)\\ClamAV\\clamscan.exe"};
  // Off the search path, locate uses the Windows table of install folders.
  EXPECT_EQ(locate("clamscan.exe"), "C:\\Program Files (x86)\\ClamAV\\clamscan.exe");
  probe.files = {"/opt/homebrew/bin/clamscan"};
  EXPECT_EQ(locate("clamscan.exe"), std::nullopt);  // POSIX locations are not tried on Windows
  probe.files = {"/opt/homebrew/bin/brew"};
  // which_or_known ignores POSIX locations on Windows as well.
  EXPECT_EQ(which_or_known("brew"), std::nullopt);
}

// Finder and launchd start the agent with PATH=/usr/bin:/bin:/usr/sbin:/sbin.
TEST(Locate, HomebrewsFoldersOffTheSearchPathOnMacOS) {
  ScopedPlatformForTesting mac(Os::MacOS);
  FakeProbe probe;
  // Under this PATH, /usr/bin/python3 wins over the Homebrew copy. Homebrew folders are still
  // found off the path, with /opt/homebrew/bin ahead of /usr/local/bin when both hold brew.
  // which_or_known and locate must agree on every case.
  probe.vars["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
  ScopedPathProbe scope(probe);
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::optional<std::string> found;
  } cases[] = {
      {"brew", {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}, "/opt/homebrew/bin/brew"},
      {"brew", {"/usr/local/bin/brew"}, "/usr/local/bin/brew"},
      {"brew", {}, std::nullopt},
      {"python3", {"/usr/bin/python3", "/opt/homebrew/bin/python3"}, "/usr/bin/python3"},
      {"node", {"/opt/homebrew/bin/node"}, "/opt/homebrew/bin/node"},
      {"pwsh", {"/usr/local/bin/pwsh"}, "/usr/local/bin/pwsh"},
  };
  for (const auto& c : cases) {
    probe.files = c.files;
    EXPECT_EQ(which_or_known(c.name), c.found) << c.name;
    EXPECT_EQ(locate(c.name), c.found) << c.name;
  }
}

TEST(RunAsWrapper, BuildsTheFixedFormAndReadsTheExitLine) {
  // The program and argument list arrive as ready-quoted PowerShell text. The exit code is written
  // as an EXIT= line for the caller to parse, and passing false leaves out -WindowStyle Hidden.
  EXPECT_EQ(runas_wrapper("'sfc.exe'", "'/scannow'"),
            "$p = Start-Process 'sfc.exe' -ArgumentList '/scannow' -Verb RunAs -Wait -PassThru "
            "-WindowStyle Hidden; Write-Output ('EXIT=' + $p.ExitCode)");
  EXPECT_EQ(runas_wrapper("x", "y", false).find("-WindowStyle"), std::string::npos);
  struct Case {
    std::string out;
    std::optional<long long> code;
  } cases[] = {{"EXIT=0\n", 0},
               {"noise\nEXIT=5\nEXIT=2\n", 2},
               {"EXIT=\n", std::nullopt},  // refused prompt
               {"EXIT=abc\nEXIT=3", 3},
               {"EXIT=-1073741510\n", -1073741510LL},
               {" EXIT=4\n", std::nullopt},
               {"", std::nullopt}};
  // With several EXIT= lines the later one wins, so 2 rather than 5. An empty or non-numeric
  // value, a leading space, or no line at all gives nullopt. The second argument changes the
  // marker.
  for (const auto& c : cases) EXPECT_EQ(parse_exit_line(c.out), c.code) << c.out;
  EXPECT_EQ(parse_exit_line("--EXIT--7\n", "--EXIT--"), 7);
}

// ok() needs both the outer call's exit 0 and a parsed elevated code of 0. A refused prompt leaves
// elevated_exit_code empty, and a failing outer call fails even when EXIT=0 is printed.
TEST(RunAsWrapper, ElevatedRunSucceedsOnlyWithBothZeroes) {
  ScopedPlatformForTesting win(Os::Windows);
  ScopedFakeRunner fake;
  fake.fake.otherwise({0, "EXIT=0\n", ""});
  EXPECT_TRUE(run_elevated_windows("'a'", "'b'", 30).ok());
  fake.fake.otherwise({0, "EXIT=\n", ""});
  auto refused = run_elevated_windows("'a'", "'b'", 30);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.elevated_exit_code, std::nullopt);
  fake.fake.otherwise({1, "EXIT=0\n", "boom"});
  EXPECT_FALSE(run_elevated_windows("'a'", "'b'", 30).ok());
  EXPECT_EQ(fake.fake.calls().back().timeout, 30);
}

TEST(WindowsCommandLine, QuotesAsTheCRuntimeSplitsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"a", "b c"}, "a \"b c\""},
      {{""}, "\"\""},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\"b"}, R"(a\\\"b)"},
      // cmd.exe knows no \": what follows its /c goes verbatim inside one pair that /s strips.
      {{"cmd.exe", "/d", "/s", "/c", "dir \"C:\\Program Files\""},
       R"(cmd.exe /d /s /c "dir "C:\Program Files"")"},
      {{"C:\\Windows\\System32\\CMD.EXE", "/S", "/C", "\"C:\\a b\\x.exe\" \"y\" & echo %x%"},
       R"(C:\Windows\System32\CMD.EXE /S /C ""C:\a b\x.exe" "y" & echo %x%")"},
      {{"cmd", "/k", "a", "b c"}, R"(cmd /k "a b c")"},
      {{"cmd.exe", "/c"}, "cmd.exe /c"},
      {{"cmdx.exe", "/c", "echo \"hi\""}, R"(cmdx.exe /c "echo \"hi\"")"},
  };
  // Special handling applies to cmd or cmd.exe in any case with /c or /k: everything after the
  // switch goes inside one pair of quotes. cmdx.exe gets ordinary quoting, and a bare /c adds
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
}

// Key sender that records each batch and a timeline of sends and sleeps. With accept_half it
// reports accepting only half of each batch.
class RecordingKeys : public KeySender {
 public:
  std::vector<std::vector<KeyboardInput>> batches;
  std::vector<std::string> timeline;
  bool accept_half = false;  // as SendInput when another window blocks part of a batch
  size_t send(const std::vector<KeyboardInput>& b) override {
    batches.push_back(b);
    timeline.push_back("send");
    return accept_half ? b.size() / 2 : b.size();
  }
  void sleep(double s) override { timeline.push_back("sleep " + std::to_string(s)); }
};

TEST(TypeUnicode, SendsVirtualKeysAndUnicodeUnits) {
  ScopedPlatformForTesting win(Os::Windows);
  RecordingKeys keys;
  ScopedKeySender scope(keys);
  // Each character is one down-up pair sent as its own batch. 'a' is sent as a character unit with
  // flags 4 then 6. CR, LF, tab and backspace are sent as key codes 13, 13, 9 and 8 with flags 0
  // then 2.
  type_unicode("a\r\n\t\b");
  ASSERT_EQ(keys.batches.size(), 5u);
  EXPECT_EQ(keys.batches[0], (std::vector<KeyboardInput>{{0, 'a', 4}, {0, 'a', 6}}));
  EXPECT_EQ(keys.batches[1], (std::vector<KeyboardInput>{{13, 0, 0}, {13, 0, 2}}));
  EXPECT_EQ(keys.batches[2], keys.batches[1]);  // CR and LF both press Enter
  EXPECT_EQ(keys.batches[3], (std::vector<KeyboardInput>{{9, 0, 0}, {9, 0, 2}}));
  EXPECT_EQ(keys.batches[4], (std::vector<KeyboardInput>{{8, 0, 0}, {8, 0, 2}}));
  EXPECT_EQ(std::count(keys.timeline.begin(), keys.timeline.end(), "send"), 5);
  EXPECT_EQ(keys.timeline.size(), 5u);  // no sleeps without an interval
}

TEST(TypeUnicode, EmojiIsTwoSurrogatePairsAndTheIntervalFollowsEachCharacter) {
  ScopedPlatformForTesting win(Os::Windows);
  RecordingKeys keys;
  ScopedKeySender scope(keys);
  // The emoji goes out as two UTF-16 units in two batches. The interval follows each character,
  // not each batch: one sleep after both emoji halves and one after ñ.
  type_unicode("😀ñ", 0.02);
  ASSERT_EQ(keys.batches.size(), 3u);
  EXPECT_EQ(keys.batches[0], (std::vector<KeyboardInput>{{0, 0xD83D, 4}, {0, 0xD83D, 6}}));
  EXPECT_EQ(keys.batches[1], (std::vector<KeyboardInput>{{0, 0xDE00, 4}, {0, 0xDE00, 6}}));
  EXPECT_EQ(keys.batches[2], (std::vector<KeyboardInput>{{0, 0xF1, 4}, {0, 0xF1, 6}}));
  EXPECT_EQ(keys.timeline, (std::vector<std::string>{"send", "send", "sleep 0.020000", "send",
                                                     "sleep 0.020000"}));
}

TEST(TypeUnicode, ASenderThatAcceptsHalfFailsTheTyping) {
  ScopedPlatformForTesting win(Os::Windows);
  RecordingKeys keys;
  keys.accept_half = true;
  ScopedKeySender scope(keys);
  try {
    // The first batch, the H pair, has 1 of 2 accepted, and typing stops with an error that gives
    // that count.
    type_unicode("Hola");
    FAIL() << "typing reported as done";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("1 de 2 aceptadas"), std::string::npos) << e.what();
  }
  EXPECT_EQ(keys.batches.size(), 1u);  // nothing more is sent after the refusal
}

}  // namespace
}  // namespace tavro_agent::tools::util
