// The hand-over: the scripts run here for real (macOS with hdiutil and open stand-ins, the
// AppImage one as it is), and the Windows start checked as it would be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/updater_scripts.h"

extern char** environ;

namespace tavro_agent::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::UpdaterSetup;
using testing::write_bytes;

void write_program(const fs::path& p, const std::string& text) {
  write_bytes(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// A process that stands for the running agent until the test ends it.
struct StandInAgent {
  // Zero means not started or already ended, so end() sends no signal for it.
  pid_t pid = 0;
  // posix_spawn takes non-const char*, hence the local char arrays; sleep 60 gives a live pid for
  // the hand-over script to wait on.
  StandInAgent() {
    char sh[] = "/bin/sleep", arg[] = "60";
    char* argv[] = {sh, arg, nullptr};
    posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ);
  }
  // Clearing pid after the reap makes a second end(), and the destructor after an explicit end(),
  // do nothing.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // reaped, or kill -0 would still find it
    pid = 0;
  }
  ~StandInAgent() { end(); }
};

constexpr long kNoSuchPid = 999999999;  // above any pid_max

// Polls every 10 ms for seconds*100 rounds, so the default 20 gives 2000 tries, about 20 s plus
// the predicate's own time; true at the first success.
bool wait_until(const std::function<bool()>& pred, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A file never written reads as empty, so "nothing recorded" compares equal to "".
std::string text_of(const fs::path& p) { return fs::exists(p) ? read_bytes(p) : ""; }

// Runs a recorded start for real and reaps the script once it has ended.
void run_for_real(platform::LaunchRequest req,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // The extra pairs go after the request's own, so both sets reach the script.
  req.env.insert(req.env.end(), env.begin(), env.end());
  // Waiting on the returned pid reaps the script and makes sure all its file changes are done
  // before the caller asserts.
  long pid = platform::native_launcher()->start(req);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

// The search restarts one past each hit, so overlaps count: "aaa" with "aa" gives 2.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// ---- macOS ---------------------------------------------------------------------------------

struct MacFixture {
  // dir must stay the first member: the paths below are built from it in declaration order.
  testing::TempDir dir;
  fs::path shims = dir / "shims";
  fs::path record = dir / "record";
  // Spaces, $HOME, backquotes and both quote kinds make the test fail if the script expands or
  // splits the target path instead of quoting it.
  fs::path apps = dir / "Apps $HOME `id` 'q' \"d\"";
  fs::path target = apps / "RadadUV Agent.app";

  MacFixture() {
    fs::create_directories(shims);
    // Records each call's subcommand; attach exits 1 when FAKE_ATTACH is fail, exits 2 unless the
    // third argument is -mountpoint, then copies FAKE_IMAGE's contents into the fourth; detach
    // empties the mount folder.
    write_program(shims / "hdiutil",
                  "#!/bin/bash\n"
                  "echo \"hdiutil $1\" >> \"$FAKE_RECORD\"\n"
                  "case \"$1\" in\n"
                  "  attach) [ \"$FAKE_ATTACH\" = fail ] && exit 1\n"
                  "          [ \"$3\" = -mountpoint ] || exit 2\n"
                  "          cp -R \"$FAKE_IMAGE\"/. \"$4\"/ ;;\n"
                  "  detach) rm -rf \"$2\"/* ;;\n"
                  "esac\n");
    // Records only the first argument, so the record shows which bundle was reopened.
    write_program(shims / "open", "#!/bin/bash\necho \"open $1\" >> \"$FAKE_RECORD\"\n");
    // The installed bundle starts with marker "old", so a later read tells whether it was swapped.
    fs::create_directories(target / "Contents");
    write_bytes(target / "Contents" / "marker", "old");
  }
  std::vector<std::pair<std::string, std::string>> env(const fs::path& image,
                                                       bool attach_fails) const {
    return {{"PATH", shims.string() + ":" + std::getenv("PATH")},
            {"FAKE_RECORD", record.string()},
            {"FAKE_IMAGE", image.string()},
            {"FAKE_ATTACH", attach_fails ? "fail" : "ok"}};
  }
};

TEST(MacHandOver, WaitsForTheAgentSwapsTheBundleUnderItsOwnPathAndReopensIt) {
  MacFixture f;
  UpdaterSetup s;
  auto deps = s.deps("macos");
  // The executable sits inside f.target, so f.target is the bundle the update aims at.
  deps.executable = f.target / "Contents" / "MacOS" / "radaduv";
  StandInAgent agent;
  deps.pid = agent.pid;
  // The stub hands "image bytes" to the sink with status 200; the checksum below is of the same
  // bytes, so verification passes.
  deps.download = [](const net::Request&, const net::SinkFn& sink, const net::ProgressFn&) {
    sink("image bytes");
    return net::Response{200, {}, {}};
  };
  auto r = Updater(deps).apply_update(
      {"2.0", "https://h/p.dmg", testing::sha256_hex("image bytes"), std::nullopt, std::nullopt});
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.reason, "ok");
  auto reqs = s.launcher->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].program, "/bin/bash");
  ASSERT_EQ(reqs[0].args.size(), 1u);
  const fs::path script = reqs[0].args[0];
  const fs::path work = script.parent_path();
  EXPECT_EQ(script.filename(), "derazod_erediv.sh");
  // Only the permission bits are compared: the script must be exactly 0755.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  // The script must match mac_script byte for byte for this log path, agent pid, image path, mount
  // folder and target.
  EXPECT_EQ(read_bytes(script), mac_script({(work / "updater.log").string(), agent.pid,
                                            (work / "VuruzAZ_Idove.dmg").string(),
                                            (work / "mnt").string(), f.target.string()}));

  fs::path image = f.dir / "image";
  fs::create_directories(image / kMacBundleName / "Contents");
  write_bytes(image / kMacBundleName / "Contents" / "marker", "new");
  // Run on a thread because the script blocks until the agent's pid is gone.
  std::thread runner([&] { run_for_real(reqs[0], f.env(image, false)); });
  // 1.5 s gives the script time to reach its wait; an empty record and the old marker show it does
  // nothing while the agent lives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(text_of(f.record), "");  // the agent still runs: nothing touched
  EXPECT_EQ(read_bytes(f.target / "Contents" / "marker"), "old");
  // Ending the agent releases the script; join then waits for run_for_real to reap it.
  agent.end();
  runner.join();

  EXPECT_EQ(read_bytes(f.target / "Contents" / "marker"), "new");
  // Attach, detach, then open of the full quoted target path, each exactly once and in that order.
  EXPECT_EQ(text_of(f.record), "hdiutil attach\nhdiutil detach\nopen " + f.target.string() + "\n");
  EXPECT_FALSE(fs::exists(work / "VuruzAZ_Idove.dmg"));
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(f.apps)) beside.push_back(e.path());
  // Only the bundle itself is left in the apps folder: no staged copy and no old copy.
  EXPECT_EQ(beside, std::vector<fs::path>{f.target});  // nothing staged or old is left
  const std::string log = read_bytes(work / "updater.log");
  EXPECT_NE(log.find("updater started"), std::string::npos);
  EXPECT_NE(log.find("done"), std::string::npos) << log;
}

TEST(MacHandOver, AFailedMountOrAnImageWithoutTheBundleReopensTheUntouchedBundle) {
  struct Case {
    const char* name;
    bool attach_fails;
    bool has_bundle;
    const char* logged;
  };
  for (const auto& c : {Case{"no .app", false, false, "no .app inside DMG"},
                        Case{"attach fails", true, true, "hdiutil attach failed"}}) {
    SCOPED_TRACE(c.name);
    MacFixture f;
    fs::path work = f.dir / "work";
    fs::create_directories(work / "mnt");
    // The work folder and script are built by hand here, and kNoSuchPid lets the script's wait end
    // at once.
    write_bytes(work / "new.dmg", "image");
    fs::path image = f.dir / "image";
    fs::create_directories(image / (c.has_bundle ? kMacBundleName : "Other.app"));
    const fs::path script = work / "derazod_erediv.sh";
    write_program(script, mac_script({(work / "updater.log").string(), kNoSuchPid,
                                      (work / "new.dmg").string(), (work / "mnt").string(),
                                      f.target.string()}));
    platform::LaunchRequest req;
    req.program = "/bin/bash";
    req.args = {script.string()};
    run_for_real(req, f.env(image, c.attach_fails));
    EXPECT_EQ(read_bytes(f.target / "Contents" / "marker"), "old");
    // Exactly one open: the untouched bundle is reopened once, not twice.
    EXPECT_EQ(count(text_of(f.record), "open " + f.target.string() + "\n"), 1) << text_of(f.record);
    EXPECT_NE(text_of(work / "updater.log").find(c.logged), std::string::npos);
    // On failure the downloaded image stays in the work folder.
    EXPECT_TRUE(fs::exists(work / "new.dmg"));
  }
}

TEST(MacHandOver, WithoutABundleNothingStarts) {
  UpdaterSetup s;
  auto deps = s.deps("macos");
  // The executable is not inside a bundle, so apply fails with this reason and launches nothing.
  deps.executable = s.dir / "bin" / "radaduv";
  deps.download = [](const net::Request&, const net::SinkFn& sink, const net::ProgressFn&) {
    sink("x");
    return net::Response{200, {}, {}};
  };
  auto r = Updater(deps).apply_update(
      {"2.0", "https://h/p", testing::sha256_hex("x"), std::nullopt, std::nullopt});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "no se pudo lanzar el updater externo");
  EXPECT_TRUE(s.launcher->requests().empty());
}

TEST(ShellQuote, KeepsEveryCharacterLiteral) {
  const std::string tricky = "a b$HOME`id`'q'\"d\"\\n!*";
  // printf %s prints its argument without reading escapes, so the output equals the input only if
  // the shell expanded nothing inside the quotes.
  const std::string cmd = "printf %s " + shell_quote(tricky);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), tricky);
}

// ---- Linux AppImage ------------------------------------------------------------------------

struct AppImageFixture {
  UpdaterSetup s;
  testing::RawRoutes server;
  // s is declared before install, whose path is built from s.dir.
  fs::path install = s.dir / "install dir 'x'";
  fs::path target = install / "RadadUV.AppImage";
  fs::path starts = s.dir / "starts";
  std::string old_build, new_build;

  AppImageFixture() {
    fs::create_directories(install);
    // Each build is a shell script that appends its name to starts, so every launch of the target
    // leaves one line.
    old_build = "#!/bin/sh\necho old >> '" + starts.string() + "'\n";
    // The 5000-byte comment makes the new build differ in length from the old one as well as in
    // content.
    new_build = "#!/bin/sh\necho new >> '" + starts.string() + "'\n# " + std::string(5000, 'n');
    write_program(target, old_build);
    server.set("/pkg", testing::RawRoutes::with_length(new_build));
    // APPIMAGE names the file the updater is to replace.
    s.env["APPIMAGE"] = target.string();
  }
  ApplyResult apply(long pid) {
    auto deps = s.deps();
    deps.pid = pid;
    return Updater(deps).apply_update(
        {"2.0", server.url("/pkg"), testing::sha256_hex(new_build), std::nullopt, std::nullopt});
  }
};

TEST(AppImageHandOver, ReplacesTheRunningFileWhenTheAgentEndsAndStartsTheNewBuildOnce) {
  AppImageFixture f;
  StandInAgent agent;
  auto r = f.apply(agent.pid);
  ASSERT_TRUE(r.ok) << r.reason;
  auto reqs = f.s.launcher->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].program, "/bin/bash");
  const fs::path work = fs::path(reqs.at(0).args.at(0)).parent_path();

  std::thread runner([&] { run_for_real(reqs[0]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // While the agent lives, the running file is left as it was.
  EXPECT_EQ(read_bytes(f.target), f.old_build);
  agent.end();
  runner.join();

  EXPECT_EQ(read_bytes(f.target), f.new_build);
  // The replacement keeps mode 0755 so it can still be run.
  EXPECT_EQ(fs::status(f.target).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  // After the new build appears, 300 ms more with still one "new" line shows it started once and
  // the old build never ran.
  ASSERT_TRUE(wait_until([&] { return text_of(f.starts) == "new\n"; })) << text_of(f.starts);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(text_of(f.starts), "new\n");
  EXPECT_FALSE(fs::exists(work / "VuruzAZ_Idove.AppImage"));
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(f.install)) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<fs::path>{f.target});
}

TEST(AppImageHandOver, AFailureBeforeTheRenameRestartsTheOldProgram) {
  AppImageFixture f;
  // kNoSuchPid means the script does not wait.
  auto r = f.apply(kNoSuchPid);
  ASSERT_TRUE(r.ok) << r.reason;
  auto req = f.s.launcher->requests().at(0);
  const fs::path work = fs::path(req.args.at(0)).parent_path();
  // With the package gone the copy fails before the rename, so the script must start the old file,
  // which it left in place.
  fs::remove(work / "VuruzAZ_Idove.AppImage");  // the package is gone: the copy fails
  run_for_real(req);
  ASSERT_TRUE(wait_until([&] { return text_of(f.starts) == "old\n"; })) << text_of(f.starts);
  EXPECT_EQ(read_bytes(f.target), f.old_build);
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(f.install)) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<fs::path>{f.target});
}

TEST(AppImageHandOver, OnlyARegularFileInAWritableFolderIsReplaced) {
  testing::TempDir dir;
  fs::create_directories(dir / "ro");
  write_bytes(dir / "ro" / "A.AppImage", "x");
  write_bytes(dir / "real.AppImage", "x");
  fs::create_symlink(dir / "real.AppImage", dir / "link.AppImage");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // For root the read-only folder does not block writing, so that case expects replacement.
  const bool root = ::geteuid() == 0;  // root writes anywhere
  struct Case {
    std::optional<std::string> appimage;
    bool replaced;
  };
  // Only an absolute path to an existing regular file, not a symlink, in a writable folder leads
  // to a launch; unset, empty, missing, folder, symlink and relative values are all refused with
  // the manual-replacement reason.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {(dir / "missing.AppImage").string(), false},
      {dir.path().string(), false},  // a folder
      {(dir / "link.AppImage").string(), false},
      {"real.AppImage", false},  // relative
      {(dir / "ro" / "A.AppImage").string(), root},
      {(dir / "real.AppImage").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("(unset)"));
    UpdaterSetup s;
    if (c.appimage) s.env["APPIMAGE"] = *c.appimage;
    auto deps = s.deps();
    deps.download = [](const net::Request&, const net::SinkFn& sink, const net::ProgressFn&) {
      sink("x");
      return net::Response{200, {}, {}};
    };
    auto r = Updater(deps).apply_update(
        {"2.0", "https://h/p", testing::sha256_hex("x"), std::nullopt, std::nullopt});
    EXPECT_EQ(r.ok, c.replaced) << r.reason;
    EXPECT_EQ(s.launcher->requests().size(), c.replaced ? 1u : 0u);
    if (!c.replaced) {
      EXPECT_NE(r.reason.find("reemplaza el AppImage manualmente"), std::string::npos);
    }
  }
  // Gives owner rights back so TempDir can remove the ro folder.
  fs::permissions(dir / "ro", fs::perms::owner_all);
}

// ---- Windows -------------------------------------------------------------------------------

struct WindowsFixture {
  // Declared first, so the pretend platform is set before the setup is built and lasts until every
  // other member is gone.
  base::ScopedPlatformForTesting pretend{base::Os::Windows};
  UpdaterSetup s;
  // Spaces, non-ASCII letters, & and % in the temp path check that the script text never carries
  // it.
  fs::path temp = s.dir / "C José Muñoz & 50% (x86)" / "Temp";
  updater::UpdaterDeps deps;

  WindowsFixture() {
    fs::create_directories(temp);
    deps = s.deps();
    deps.platform_key.reset();
    deps.temp_dir = temp;
    // From SystemRoot the updater builds C:\Windows\System32\cmd.exe, as asserted below.
    s.env["SystemRoot"] = "C:\\Windows";
    deps.download = [](const net::Request&, const net::SinkFn& sink, const net::ProgressFn&) {
      sink("installer");
      return net::Response{200, {}, {}};
    };
  }
  ApplyResult apply() {
    return Updater(deps).apply_update(
        {"2.0", "https://h/setup.exe", testing::sha256_hex("installer"), 9, std::nullopt});
  }
};

TEST(WindowsHandOver, AsciiScriptPathsInTheEnvironmentCmdByItsFullPath) {
  WindowsFixture f;
  auto r = f.apply();
  ASSERT_TRUE(r.ok) << r.reason;
  auto reqs = f.s.launcher->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  std::vector<fs::path> folders;
  // Exactly one work folder is made inside temp.
  for (const auto& e : fs::directory_iterator(f.temp)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path work = folders[0];
  const fs::path script = work / "derazod_erediv.cmd";

  EXPECT_EQ(req.program, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_TRUE(req.args.empty());
  // With /s, cmd strips the outer pair of quotes after /c, leaving the script path quoted once.
  EXPECT_EQ(req.windows_command_line,
            "\"C:\\Windows\\System32\\cmd.exe\" /s /c \"\"" + script.string() + "\"\"");
  // The three bits sum to 0x09000008.
  EXPECT_EQ(req.windows_flags, 0x08000000u | 0x8u | 0x01000000u);
  EXPECT_FALSE(req.inherit_handles);
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The paths reach the script only through these two variables.
  EXPECT_EQ(req.env, (Env{{"RADADUV_UPD_LOG", (work / "updater.log").string()},
                          {"RADADUV_UPD_INSTALLER", (work / "DadazAV_Idudu.exe").string()}}));
  EXPECT_EQ(read_bytes(work / "DadazAV_Idudu.exe"), "installer");

  const std::string text = read_bytes(script);
  EXPECT_EQ(text, windows_script());
  // Every byte is ASCII, every newline is CRLF and the text ends with CRLF.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(count(text, "\n"), count(text, "\r\n"));
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find("José"), std::string::npos);
  // The paths are read by delayed expansion, once the line is parsed.
  EXPECT_NE(text.find("setlocal EnableDelayedExpansion\r\n"), std::string::npos);
  // The installer runs from its quoted variable, and its output and errors are appended to the
  // log.
  EXPECT_NE(text.find("\"!RADADUV_UPD_INSTALLER!\" /SILENT /NORESTART /CLOSEAPPLICATIONS "
                      "/RESTARTAPPLICATIONS >> \"!RADADUV_UPD_LOG!\" 2>&1\r\n"),
            std::string::npos);
  EXPECT_NE(text.find(">> \"!RADADUV_UPD_LOG!\" echo [%TIME%] installer rc=%RC%\r\n"),
            std::string::npos);
  // The script exits with the installer's code.
  EXPECT_NE(text.find("exit /b %RC%\r\n"), std::string::npos);
}

TEST(WindowsHandOver, BreakawayRefusedByAJobIsRetriedWithoutItOtherFailuresAnswered) {
  {
    WindowsFixture f;
    // An access-denied failure on the first start leads to one retry whose flags, 0x08000008, are
    // the first ones, 0x09000008, with 0x01000000 dropped.
    f.s.launcher->fail_next(std::error_code(platform::kWinAccessDenied, std::system_category()));
    auto r = f.apply();
    EXPECT_TRUE(r.ok) << r.reason;
    auto reqs = f.s.launcher->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].windows_flags, 0x09000008u);
    EXPECT_EQ(reqs[1].windows_flags, 0x08000008u);
  }
  {
    WindowsFixture f;
    // Any other error code gets no retry: one request and a reason that begins with "spawn
    // updater: ", as the prefix check with rfind at 0 shows.
    f.s.launcher->fail_next(std::error_code(2, std::system_category()));
    auto r = f.apply();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason.rfind("spawn updater: ", 0), 0u) << r.reason;
    EXPECT_EQ(f.s.launcher->requests().size(), 1u);
  }
}

}  // namespace
}  // namespace tavro_agent::updater
