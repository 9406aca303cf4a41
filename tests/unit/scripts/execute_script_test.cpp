/*
 * Tests execute_script and the helpers behind it. The ExecuteScriptReal tests run Python, bash, sh
 * and node on this machine. They check output trimming, time-outs, removal and permissions of the
 * temporary script file, and the working directory. The other tests switch the platform and
 * replace the command runner, the search-path probe and the interpreter file view with scoped
 * fakes, which are undone when the test or fixture ends. Every test goes through run, which maps a
 * JSON argument object onto execute_script's positional parameters, so a case can set just the
 * keys it cares about.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/fake_path_probe.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/scripts.h"

namespace tavro_agent::tools::scripts {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::Os;
using base::ScopedPlatformForTesting;
using testing::ScopedFakePathProbe;
using testing::ScopedFakeRunner;
using util::CommandResult;

// Missing keys fall back to python, empty code, 60 seconds, no elevation and empty purpose.
// working_directory is passed only when the key is present, so an absent key is told apart from
// any string.
Json run(Json args) {
  return execute_script(
      args.value("language", "python"), args.value("code", ""), args.value("timeout_seconds", 60),
      args.value("elevate", false),
      args.contains("working_directory")
          ? std::optional<std::string>(args["working_directory"].get<std::string>())
          : std::nullopt,
      args.value("purpose", ""));
}

// ---- real interpreters of this machine ------------------------------------------------

TEST(ExecuteScriptReal, RunsEachLanguageWithItsInterpreter) {
  // Each case pairs a language name, in any letter case, with code and the exact stdout expected.
  // The Python, bash, sh and node scripts also print whether their own file name carries the
  // language's extension.
  struct Case {
    const char* language;
    const char* code;
    const char* out;
  } cases[] = {
      {"python", "import sys\nprint('py', sys.argv[0].endswith('.py'))\nsys.exit(3)", "py True\n"},
      {"Python", "print('caps')", "caps\n"},
      {"bash", "echo \"sh $BASH_VERSION\" | cut -c1-2; echo \"${0##*.}\"; exit 3", "sh\nsh\n"},
      {"sh", "echo \"${0##*.}\"", "sh\n"},
      {"node", "console.log('js', process.argv[1].endsWith('.js')); process.exit(3)", "js true\n"},
      {"JavaScript", "console.log('caps')", "caps\n"},
  };
  for (const auto& c : cases) {
    Json r = run({{"language", c.language}, {"code", c.code}, {"purpose", "probar"}});
    // A case is expected to exit 3 exactly when its code text contains the digit 3, so a new case
    // with a 3 anywhere in its code must also exit 3.
    bool exits_3 = std::string(c.code).find("3") != std::string::npos;
    EXPECT_EQ(r["stdout"], c.out) << c.language << ": " << r.dump();
    EXPECT_EQ(r["exit_code"], exits_3 ? 3 : 0) << c.language;
    EXPECT_EQ(r["success"], !exits_3) << c.language;
    EXPECT_EQ(r["stderr"], "") << c.language;
    EXPECT_EQ(r["purpose"], "probar");
    // Exactly five keys: stdout, stderr, exit_code, success and purpose. A normal run has no error
    // key, even when its exit code is not zero.
    EXPECT_EQ(r.size(), 5u);
  }
}

TEST(ExecuteScriptReal, KeepsTheLastCharactersOfEachStream) {
  // 9003 characters on stdout and 3003 on stderr, each ending in a marker, so the kept text shows
  // both the limit and which end survives.
  Json r = run({{"code",
                 "import sys\nsys.stdout.write('a' * 9000 + 'FIN')\n"
                 "sys.stderr.write('e' * 3000 + 'ERR')"}});
  std::string out = r["stdout"];
  std::string err = r["stderr"];
  // Stdout keeps its last 8000 characters, so of 9003 the first 1003 are dropped. Stderr keeps its
  // last 2000.
  EXPECT_EQ(out.size(), 8000u);
  EXPECT_EQ(out.substr(out.size() - 4), "aFIN");
  EXPECT_EQ(err.size(), 2000u);
  EXPECT_EQ(err.substr(err.size() - 4), "eERR");
  // Characters, not bytes: a multi-byte letter is never cut in half.
  Json u = run({{"code", "print('ñ' * 8100, end='')"}});
  // 8100 letters that take two bytes each are 16200 bytes; the kept count of 8000 is in
  // characters.
  EXPECT_EQ(base::char_count(u["stdout"].get<std::string>()), 8000u);
}

TEST(ExecuteScriptReal, TimeOutKillsTheScriptAndTheTemporaryFileIsGone) {
  testing::TempDir dir;
  // The script writes its own path here before sleeping, which is the only way the test learns the
  // file's name after it has been removed.
  fs::path note = dir / "script_path";
  // A limit with room for the script to record where it lives before it is killed.
  Json r = run({{"language", "bash"},
                {"code", "printf '%s' \"$0\" > '" + note.string() + "'; sleep 30"},
                {"timeout_seconds", 3},
                {"purpose", "esperar"}});
  // A time-out result holds only success, the error and the purpose, with no exit code or partial
  // output.
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "timeout"}, {"purpose", "esperar"}}));
  std::string script = testing::read_bytes(note);
  ASSERT_TRUE(base::ends_with(script, ".sh")) << script;
  // The script file is created directly in the system temporary directory.
  EXPECT_EQ(fs::path(script).parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(script));
}

TEST(ExecuteScriptReal, TemporaryFileIsGoneAfterANormalRunToo) {
  Json r = run({{"language", "bash"}, {"code", "echo \"$0\""}});
  // $0 holds the script's path; trim drops the newline that echo adds.
  std::string path = base::trim(r["stdout"].get<std::string>());
  EXPECT_TRUE(base::ends_with(path, ".sh")) << path;
  EXPECT_FALSE(fs::exists(path));
}

TEST(ExecuteScriptReal, TheTemporaryFileIsReadableByItsOwnerOnly) {
  // Whatever the umask allows: a script may hold credentials.
  const mode_t before = ::umask(0);
  // stat prints the script's octal mode and its owner, and id -un prints the user running it.
  Json r = run({{"language", "bash"}, {"code", "stat -c '%a %U' \"$0\"; id -un"}});
  ::umask(before);
  auto lines = base::split_lines(r["stdout"].get<std::string>());
  ASSERT_EQ(lines.size(), 2u) << r;
  // The file must be mode 600 and owned by the same user that runs the script.
  EXPECT_EQ(lines[0], "600 " + lines[1]);
}

TEST(ExecuteScriptReal, WorkingDirectoryIsUsedWhenItExistsAndIgnoredOtherwise) {
  testing::TempDir dir;
  // The folder name holds a space and a single quote, so any quoting of the path on its way to the
  // interpreter has to cope with both.
  fs::create_directories(dir / "a b'c");
  const std::string code = "pwd";
  Json in =
      run({{"language", "bash"}, {"code", code}, {"working_directory", (dir / "a b'c").string()}});
  EXPECT_EQ(in["stdout"], (dir / "a b'c").string() + "\n");
  EXPECT_EQ(in["success"], true);
  Json py = run(
      {{"code", "import os\nprint(os.getcwd())"}, {"working_directory", (dir / "a b'c").string()}});
  EXPECT_EQ(py["stdout"], (dir / "a b'c").string() + "\n");
  Json missing = run(
      {{"language", "bash"}, {"code", code}, {"working_directory", (dir / "missing").string()}});
  // A directory that does not exist is ignored: the script runs in the test's own current
  // directory instead of failing.
  EXPECT_EQ(missing["stdout"], fs::current_path().string() + "\n");
  Json file = run({{"language", "bash"},
                   {"code", code},
                   {"working_directory", (dir / "a b'c").string() + "/x"}});
  // A path below an existing directory that does not itself exist is ignored in the same way.
  EXPECT_EQ(file["stdout"], fs::current_path().string() + "\n");
}

TEST(ExecuteScriptReal, ExitStatusOfTheScriptIsReported) {
  Json r = run({{"language", "bash"}, {"code", "echo out; echo err >&2; exit 124"}});
  // A script that exits 124 by itself is not a time-out.
  EXPECT_EQ(r["exit_code"], 124);
  // Stdout and stderr are kept apart.
  EXPECT_EQ(r["stdout"], "out\n");
  EXPECT_EQ(r["stderr"], "err\n");
}

// ---- refusals ------------------------------------------------------------------------------

TEST(ExecuteScript, RefusesBeforeRunningAnything) {
  ScopedFakeRunner fake;
  // No executable is found by the probe, so every interpreter lookup fails, and the runner only
  // records calls.
  ScopedFakePathProbe nothing_installed;
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {{{"code", ""}}, "code vacio"},
      {{{"code", " \n\t\u00a0"}}, "code vacio"},
      {{{"language", "COBOL"}, {"code", "x"}}, "language no soportado: cobol"},
      {{{"language", "ruby"}, {"code", "x"}}, "language no soportado: ruby"},
      {{{"language", "PowerShell"}, {"code", "x"}}, "Interprete no disponible para 'powershell'"},
      {{{"language", "node"}, {"code", "x"}}, "Interprete no disponible para 'node'"},
      {{{"language", "python"}, {"code", "x"}}, "Interprete no disponible para 'python'"},
      // The system would cut the text at the NUL and run only its first part.
      {{{"language", "bash"}, {"code", std::string("echo a\0; echo HIDDEN", 20)}},
       "code contiene un carácter NUL (\\u0000): el sistema cortaría el texto en ese punto y "
       "ejecutaría otra cosa; no se ha ejecutado nada"},
      {{{"code", "print(1)"}, {"working_directory", std::string("/tmp\0/x", 7)}},
       "working_directory contiene un carácter NUL (\\u0000): el sistema cortaría el texto en "
       "ese punto y ejecutaría otra cosa; no se ha ejecutado nada"},
  };
  for (const auto& c : cases) {
    // The order of checks shows here. Empty code and NUL characters are refused while no
    // interpreter is installed, so those checks come before the lookup. An unsupported language is
    // reported in lower case.
    Json r = run(c.args);
    // A refusal holds only success and the error, with no purpose key.
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}})) << c.args.dump();
  }
  // None of the refusals reached the runner.
  EXPECT_TRUE(fake.fake.calls().empty());
}

TEST(ExecuteScript, ElevationOnLinuxIsRefusedWithoutPurposeAndLeavesNoFile) {
  ScopedFakeRunner fake;
  testing::TempDir tmp;
  // TMPDIR points at an empty folder, so any script file written before the refusal would show up
  // there.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  Json r = run({{"code", "print(1)"}, {"elevate", true}, {"purpose", "p"}});
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Elevacion no soportada en este SO"}}));
  EXPECT_TRUE(fake.fake.calls().empty());
  // Nothing was left in TMPDIR, so the refusal happens before the script file is written.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ExecuteScript, TimeLimitIsClampedToOneToSixHundredSeconds) {
  ScopedFakeRunner fake;
  // Every call returns exit 0 and empty output, so only the recorded time limit matters.
  fake.fake.otherwise({0, "", ""});
  for (auto [given, used] :
       std::map<int64_t, double>{{0, 1}, {-5, 1}, {1, 1}, {599, 599}, {600, 600}, {1000, 600}}) {
    run({{"code", "print(1)"}, {"timeout_seconds", given}});
    EXPECT_EQ(fake.fake.calls().back().timeout, used) << given;
  }
}

// ---- Windows: the Python finder ----------------------------------------------------------

class FakeWindowsFiles : public InterpreterFiles {
 public:
  // Keys are full Windows paths with backslashes; the value is the size the interpreter size test
  // reads.
  std::map<std::string, uintmax_t> files;  // path -> size
  std::map<std::string, std::string> environment;
  bool exists(const std::string& p) override { return files.count(p) > 0; }
  std::optional<uintmax_t> size(const std::string& p) override {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // Returns the distinct first path parts below dir, in sorted key order. Because std::map keeps
  // keys sorted, entries under one subfolder sit next to each other, so comparing with the last
  // name pushed is enough to skip duplicates.
  std::vector<std::string> list(const std::string& dir) override {
    // The trailing backslash keeps a folder such as C:\Python from matching C:\Python312.
    std::string prefix = dir.back() == '\\' ? dir : dir + "\\";
    std::vector<std::string> names;
    for (const auto& [p, s] : files) {
      if (!base::starts_with(p, prefix)) continue;
      std::string rest = p.substr(prefix.size());
      // When rest holds no backslash, find returns npos and the whole rest is taken, so plain
      // files are listed too.
      std::string first = rest.substr(0, rest.find('\\'));
      if (names.empty() || names.back() != first) names.push_back(first);
    }
    return names;
  }
  // An unset variable gives nullopt; the tests erase USERPROFILE to take the per-user folders out
  // of the search.
  std::optional<std::string> env(const std::string& name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
};

// Members are built top to bottom: the platform becomes Windows and fs_ exists before files_scope
// installs it, and they are torn down in reverse order.
struct WindowsFinder : ::testing::Test {
  ScopedPlatformForTesting win{Os::Windows};
  FakeWindowsFiles fs_;
  ScopedInterpreterFilesForTesting files_scope{fs_};
  ScopedFakePathProbe path;
  WindowsFinder() {
    // SystemRoot on D: shows that the launcher's path is built from this variable.
    fs_.environment["SystemRoot"] = "D:\\Win";
    fs_.environment["USERPROFILE"] = "C:\\Users\\ana";
    // PATH holds a folder in which the probe finds nothing until a test adds executables to it.
    path.probe.environment = {{"PATH", "C:\\Tools"}, {"PATHEXT", ".EXE"}};
  }
};

TEST_F(WindowsFinder, PyLauncherInSystemRootWinWithoutTheSizeTest) {
  fs_.files["D:\\Win\\System32\\py.exe"] = 10;
  fs_.files["C:\\Python312\\python.exe"] = 5000000;
  // The launcher is accepted at 10 bytes, a size that fails the size test elsewhere, and it wins
  // over a full-size interpreter.
  EXPECT_EQ(find_python(), "D:\\Win\\System32\\py.exe");
}

TEST_F(WindowsFinder, PatternsInOrderAndDescendingTextOrderWithinOne) {
  const std::string user = "C:\\Users\\ana\\AppData\\Local\\Programs\\Python\\";
  fs_.files[user + "Python313\\python.exe"] = 2000000;
  fs_.files[user + "Python39\\python.exe"] = 2000000;
  fs_.files["C:\\Python312\\python.exe"] = 2000000;
  // Text order, not version order: "Python39" sorts after "Python313".
  EXPECT_EQ(find_python(), user + "Python39\\python.exe");
  fs_.files[user + "Python39\\python.exe"] = 999999;  // one byte short of a real interpreter
  // 999999 bytes fails, so the size limit is one million bytes, and the next name in descending
  // text order is taken.
  EXPECT_EQ(find_python(), user + "Python313\\python.exe");
  fs_.files.erase(user + "Python313\\python.exe");
  // With no per-user folder passing, a python folder at the root of C: is found.
  EXPECT_EQ(find_python(), "C:\\Python312\\python.exe");
  fs_.environment.erase("USERPROFILE");
  fs_.files["C:\\Program Files\\Python311\\python.exe"] = 3000000;
  fs_.files.erase("C:\\Python312\\python.exe");
  // Without USERPROFILE the search still goes on, and Program Files folders are searched too.
  EXPECT_EQ(find_python(), "C:\\Program Files\\Python311\\python.exe");
}

TEST_F(WindowsFinder, StoreAliasAndSmallFilesArePassedOverButTheLastFallbackTakesThem) {
  const std::string alias = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WINDOWSAPPS\\python3.exe";
  fs_.files[alias] = 50000000;
  fs_.files["C:\\Python310\\python.exe"] = 100000;  // 100000 is not enough
  // The alias fails the test despite its large size, and a 100000-byte file fails on size.
  EXPECT_FALSE(is_real_python(alias));
  EXPECT_FALSE(is_real_python("C:\\Python310\\python.exe"));
  path.probe.environment["PATH"] = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WINDOWSAPPS";
  path.probe.environment["PATHEXT"] = ".exe";
  path.probe.executables = {alias};
  // Neither passes the Windows search; the plain search-path lookup takes the alias anyway.
  EXPECT_EQ(find_python(), alias);
  path.probe.executables.clear();
  // With nothing on the search path and no candidate passing, no interpreter is found.
  EXPECT_EQ(find_python(), std::nullopt);
}

TEST_F(WindowsFinder, SearchPathInterpreterMustPassTheTestInTheWindowsSearch) {
  path.probe.executables = {"C:\\Tools\\python.exe"};
  fs_.files["C:\\Tools\\python.exe"] = 1000000;
  // An interpreter on PATH is taken when it passes the size test; one million bytes is enough.
  EXPECT_EQ(find_python(), "C:\\Tools\\python.exe");
}

// ---- Windows: the script file and the elevated run ----------------------------------------

struct WindowsScript : WindowsFinder {
  ScopedFakeRunner fake;
  const std::string python = "C:\\Program Files\\Python311\\python.exe";
  // A full-size interpreter under Program Files, which the finder takes because no other candidate
  // exists.
  WindowsScript() { fs_.files[python] = 30000000; }
};

TEST_F(WindowsScript, DirectRunWritesCrLfTextAndRemovesTheFile) {
  std::string seen;
  std::vector<std::string> argv;
  // The handler matches every call, keeps argv and reads the script file while it still exists,
  // since the file is removed once the run returns.
  fake.fake.on([](const std::vector<std::string>&) { return true; },
               [&](const std::vector<std::string>& a) {
                 argv = a;
                 seen = testing::read_bytes(a.back());
                 return CommandResult{0, "ok\n", ""};
               });
  // The language is matched in any letter case, and the code mixes LF and CRLF line ends.
  Json r = run({{"language", "PYTHON"}, {"code", "print('a')\nprint('ñ')\r\nx"}});
  EXPECT_EQ(r["stdout"], "ok\n");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], python);
  EXPECT_TRUE(base::ends_with(argv[1], ".py"));
  // Every line end becomes CRLF, including a lone LF, while an existing CRLF is not doubled; no
  // byte-order mark is added for Python.
  EXPECT_EQ(seen, "print('a')\r\nprint('ñ')\r\nx");
  EXPECT_FALSE(fs::exists(argv[1]));
}

// The default policy of Windows 10 and 11 clients refuses script files, and Windows
// PowerShell 5.1 reads a file without a byte-order mark in the ANSI code page.
TEST_F(WindowsScript, PowerShellBypassesThePolicyForThisRunAndReadsUtf8) {
  // pwsh is found through PATHEXT, and its recorded name keeps the upper-case extension.
  path.probe.executables = {"C:\\Tools\\pwsh.EXE"};
  std::vector<std::string> argv;
  std::string seen;
  fake.fake.on([](const std::vector<std::string>&) { return true; },
               [&](const std::vector<std::string>& a) {
                 argv = a;
                 seen = testing::read_bytes(a.back());
                 return CommandResult{0, "", ""};
               });
  run({{"language", "powershell"}, {"code", "Write-Output 'configuración'\nGet-Date"}});
  // The interpreter plus five options, with the script path last after -File.
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
            (std::vector<std::string>{"C:\\Tools\\pwsh.EXE", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-File"}));
  EXPECT_TRUE(base::ends_with(argv[6], ".ps1"));
  // A UTF-8 byte-order mark is put first, and LF becomes CRLF.
  EXPECT_EQ(seen, "\xEF\xBB\xBFWrite-Output 'configuración'\r\nGet-Date");
}

// bash rejects CR before LF, and System32's bash.exe is WSL's launcher, which cannot open the
// script's C:\ path.
TEST_F(WindowsScript, PosixShellScriptsKeepLfAndPreferGitForWindowsBash) {
  const std::string git = "C:\\Program Files\\Git\\bin\\bash.exe";
  // env sets folder variables for one case and file is added to the interpreter files at a tiny
  // size. on_path is what the search-path lookup returns, and bash is the expected interpreter, or
  // nullopt when both languages must be refused.
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;     // in the interpreter files
    std::string on_path;  // found by the search path
    std::optional<std::string> bash;
  } cases[] = {
      {{}, git, "C:\\Windows\\System32\\bash.EXE", git},
      {{{"ProgramFiles", "D:\\Apps"}},
       "D:\\Apps\\Git\\bin\\bash.exe",
       "",
       "D:\\Apps\\Git\\bin\\bash.exe"},
      {{{"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"}},
       "C:\\Users\\ana\\AppData\\Local\\Programs\\Git\\bin\\bash.exe",
       "",
       "C:\\Users\\ana\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"},
      {{}, "", "C:\\msys64\\usr\\bin\\bash.EXE", "C:\\msys64\\usr\\bin\\bash.EXE"},
      {{}, "", "C:\\Windows\\System32\\bash.EXE", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) fs_.environment[k] = v;
    // Size 100 would fail the Python size test, so bash candidates are not held to it.
    if (!c.file.empty()) fs_.files[c.file] = 100;
    if (!c.on_path.empty()) {
      path.probe.executables = {c.on_path};
      // PATH is set to the folder of the found file so the probe's lookup can match it.
      path.probe.environment["PATH"] = c.on_path.substr(0, c.on_path.rfind('\\'));
    }
    // A fresh runner for each case, inside the fixture's runner, so the refusal case's empty call
    // list is not filled by earlier cases.
    ScopedFakeRunner runner;
    std::vector<std::string> argv;
    std::string seen;
    runner.fake.on([](const std::vector<std::string>&) { return true; },
                   [&](const std::vector<std::string>& a) {
                     argv = a;
                     seen = testing::read_bytes(a.back());
                     return CommandResult{0, "", ""};
                   });
    for (const char* language : {"bash", "sh"}) {
      Json r = run({{"language", language}, {"code", "echo a\r\necho b\n"}});
      if (!c.bash) {
        EXPECT_EQ(r["error"], std::string("Interprete no disponible para '") + language + "'");
        EXPECT_TRUE(runner.fake.calls().empty());
        continue;
      }
      ASSERT_EQ(argv.size(), 2u) << *c.bash;
      EXPECT_EQ(argv[0], *c.bash);
      // CR before LF is removed, so bash sees LF line ends only.
      EXPECT_EQ(seen, "echo a\necho b\n") << *c.bash;
    }
    // Undoes this case's variables and file. The probe is not reset, so the cases without on_path
    // still see the System32 bash from the first case, and it must lose to the file candidate.
    for (const auto& [k, v] : c.env) fs_.environment.erase(k);
    fs_.files.erase(c.file);
  }
}

TEST_F(WindowsScript, WorkingDirectoryIsGivenToTheInterpretersProcess) {
  testing::TempDir dir;
  // Every call returns exit 0 and empty output.
  fake.fake.otherwise({0, "", ""});
  run({{"code", "x"}, {"working_directory", dir.path().string()}});
  auto call = fake.fake.only_call();
  // The working directory reaches the runner as the process's cwd.
  EXPECT_EQ(call.cwd, dir.path());
  ASSERT_EQ(call.argv.size(), 2u) << "the interpreter runs directly, without a wrapper";
  EXPECT_TRUE(base::ends_with(call.argv[1], ".py"));
}

TEST_F(WindowsScript, ElevatedRunBuildsTheRunAsWrapperAndReadsTheOutputFiles) {
  std::vector<std::string> argv;
  fake.fake.on([](const std::vector<std::string>&) { return true; },
               [&](const std::vector<std::string>& a) {
                 argv = a;
                 // The elevated cmd.exe would have written these two files.
                 const std::string& s = a.back();
                 // Cuts the script path out of the -Command text, from the last space before .py
                 // to the end of .py.
                 auto py = s.find(".py");
                 auto start = s.rfind(' ', py);
                 std::string script = s.substr(start + 1, py + 3 - start - 1);
                 // Written by programs of a Spanish Windows: code page 850, and UTF-16LE.
                 testing::write_bytes(script + ".out", "configuraci\xA2n\r\n");
                 testing::write_bytes(script + ".err",
                                      std::string("\xFF\xFE" "a\0v\0i\0s\0o\0\r\0\n\0", 16));
                 // The outer PowerShell reports only the elevated process's exit code, as EXIT=
                 // followed by the number.
                 return CommandResult{0, "EXIT=2\n", ""};
               });
  Json r = run({{"code", "print(1)"}, {"elevate", true}, {"purpose", "admin"}});
  // powershell, two options, -Command and the script text.
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "powershell");
  EXPECT_EQ(argv[3], "-Command");
  const std::string& script = argv[4];
  // Recover the temporary script path to build the exact expected text.
  auto py = script.find(".py");
  auto start = script.rfind(' ', py) + 1;
  const std::string path = script.substr(start, py + 3 - start);
  // The UTF-8 output prefix comes first. Start-Process then runs cmd.exe with the elevated command
  // line, whose inner double quotes are backtick-escaped inside a PowerShell double-quoted string.
  // Last, the exit code is written after EXIT=.
  EXPECT_EQ(script,
            std::string(util::kPowerShellUtf8Output) +
            "$p = Start-Process cmd.exe -ArgumentList '/c', \"`\"`\"C:\\Program "
            "Files\\Python311\\python.exe`\" " +
                path + " > `\"" + path + ".out`\" 2> `\"" + path +
                ".err`\"`\"\" -Verb RunAs -Wait -PassThru -WindowStyle Hidden; Write-Output "
                "('EXIT=' + $p.ExitCode)");
  // Exit code 2 from the EXIT= line makes success false. The .out file is read as code page 850
  // and the .err file as UTF-16LE, and both have CRLF turned into LF.
  EXPECT_EQ(r, (Json{{"success", false},
                     {"elevated_exit_code", 2},
                     {"stdout", "configuración\n"},
                     {"stderr", "aviso\n"},
                     {"purpose", "admin"}}));
  // The script and both output files are removed.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".out"));
  EXPECT_FALSE(fs::exists(path + ".err"));
}

TEST_F(WindowsScript, RefusedUacPromptLeavesNoExitCodeAndShowsPowerShellsError) {
  // EXIT= with no number gives a null elevated_exit_code. With no output files written, stdout is
  // empty and PowerShell's own stderr is reported.
  fake.fake.otherwise({1, "EXIT=\n", "Start-Process : The operation was canceled by the user."});
  Json r = run({{"code", "print(1)"}, {"elevate", true}});
  EXPECT_EQ(r, (Json{{"success", false},
                     {"elevated_exit_code", nullptr},
                     {"stdout", ""},
                     {"stderr", "Start-Process : The operation was canceled by the user."},
                     {"purpose", ""}}));
  // A time-out from the runner also gives no exit code, and the limit goes unchanged to the outer
  // PowerShell call.
  fake.fake.otherwise({124, "", "timeout"});
  Json t = run({{"code", "print(1)"}, {"elevate", true}, {"timeout_seconds", 5}});
  EXPECT_EQ(t["success"], false);
  EXPECT_EQ(t["elevated_exit_code"], nullptr);
  EXPECT_EQ(fake.fake.calls().back().timeout, 5);
}

TEST(ElevatedCommandLine, QuotesLikeTheCRuntimeAndKeepsCmdsOuterQuotes) {
  // The whole line is wrapped in one more pair of double quotes. Arguments with no space or quote
  // stay bare, while both output paths are always quoted.
  EXPECT_EQ(
      elevated_command_line({"C:\\py.exe", "C:\\T\\s.py"}, "C:\\T\\s.py.out", "C:\\T\\s.py.err"),
      "\"C:\\py.exe C:\\T\\s.py > \"C:\\T\\s.py.out\" 2> \"C:\\T\\s.py.err\"\"");
  // A path with a space is quoted, a trailing backslash on an unquoted argument stays as it is,
  // and an embedded double quote gets a backslash before it.
  EXPECT_EQ(elevated_command_line({"C:\\a b\\x.exe", "C:\\dir\\", "q\"t"}, "o", "e"),
            "\"\"C:\\a b\\x.exe\" C:\\dir\\ q\\\"t > \"o\" 2> \"e\"\"");
}

// ---- macOS: Homebrew's interpreters -----------------------------------------------------

// Finder and launchd start the agent with PATH=/usr/bin:/bin:/usr/sbin:/sbin.
TEST(ExecuteScriptMac, InterpretersInHomebrewsFoldersOffTheSearchPath) {
  ScopedPlatformForTesting mac(Os::MacOS);
  ScopedFakePathProbe path;
  // PATH lacks the Homebrew folders, so these interpreters are found only by looking in those
  // folders directly.
  path.probe.environment["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
  path.probe.executables = {"/opt/homebrew/bin/python3", "/usr/local/bin/node",
                            "/opt/homebrew/bin/pwsh"};
  // python resolves to a python3 binary.
  EXPECT_EQ(find_interpreter("python"), (std::vector<std::string>{"/opt/homebrew/bin/python3"}));
  EXPECT_EQ(find_interpreter("node"), (std::vector<std::string>{"/usr/local/bin/node"}));
  // PowerShell gets the same options as on Windows, with -File last so the script path follows it.
  EXPECT_EQ(find_interpreter("powershell"),
            (std::vector<std::string>{"/opt/homebrew/bin/pwsh", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-File"}));
  path.probe.executables.insert("/usr/bin/python3");
  // Once /usr/bin/python3 exists it wins, and /usr/bin is on PATH, so the search path is tried
  // before the Homebrew folders.
  EXPECT_EQ(find_interpreter("python"), (std::vector<std::string>{"/usr/bin/python3"}));
}

// ---- macOS: the administrator-password dialog ------------------------------------------

TEST(ExecuteScriptMac, ElevatedRunQuotesEveryWordForTheRootShell) {
  ScopedPlatformForTesting mac(Os::MacOS);
  ScopedFakePathProbe path;
  // A folder name with a space, to check the quoting for the root shell.
  path.probe.executables = {"/opt/My Tools/node"};
  path.probe.environment["PATH"] = "/opt/My Tools";
  ScopedFakeRunner fake;
  // The dialog's cancel result, with exit 1.
  fake.fake.otherwise({1, "", "execution error: User canceled. (-128)"});
  Json r = run({{"language", "node"}, {"code", "1"}, {"elevate", true}, {"purpose", "x"}});
  auto argv = fake.fake.only_call().argv;
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "osascript");
  // The interpreter path is single-quoted and followed by the script's absolute path, all inside
  // the AppleScript do shell script string.
  EXPECT_TRUE(base::starts_with(argv[2], "do shell script \"'/opt/My Tools/node' /")) << argv[2];
  EXPECT_TRUE(base::ends_with(argv[2], ".js\" with administrator privileges")) << argv[2];
  // A cancelled dialog is reported with its exit 1 as elevated_exit_code, not as an error.
  EXPECT_EQ(r, (Json{{"success", false},
                     {"elevated_exit_code", 1},
                     {"stdout", ""},
                     {"stderr", "execution error: User canceled. (-128)"},
                     {"purpose", "x"}}));
}

}  // namespace
}  // namespace tavro_agent::tools::scripts
