// Finding Chrome and a ChromeDriver of its major version on each platform, through a made-up
// file system, a scripted runner and the in-memory registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_path_probe.h"
#include "support/fake_runner.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/standin/in_memory_registry.h"
#include "tavro_agent/tools/browser_locate.h"

namespace tavro_agent::tools::browser {
namespace {

using base::Os;
using platform::RegistryHive;
using ::testing::AllOf;
using ::testing::HasSubstr;

// The key whose default value, written under the empty name in SetUp, gives the browser's path for
// each hive.
const char* kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";

TEST(BrowserVersion, ReadsTheDottedVersionOfEachProgramsLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)\n", "156.0.8078.149"},
      {"ChromeDriver 156.0.8078.149 (9f3bdf990179fe1c34dbeb23fef51d8b854c6410-refs/"
       "branch-heads/8078@{#2633})",
       "156.0.8078.149"},
      {"Google Chrome 120.0.6099.109 \n", "120.0.6099.109"},
      {"Chromium 156.0.8078.149.\n", "156.0.8078.149"},
      {"x86_64 GNU/Linux 12 build 7", std::nullopt},
      {"", std::nullopt},
  };
  // A version is a run of numbers joined by dots; a trailing dot is not part of it, and lone
  // numbers such as "12" or "7" give nothing.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
  // The major version is the leading number, dotted or not; text that does not start with a digit
  // gives nothing.
  EXPECT_EQ(major_version("156.0.8078.149"), 156);
  EXPECT_EQ(major_version("121"), 121);
  EXPECT_EQ(major_version("v1.2"), std::nullopt);
  EXPECT_EQ(major_version(""), std::nullopt);
}

// One machine: the executables that exist, the environment, the registry's App Paths values.
struct Machine {
  // Names both the test instance and the printed parameter.
  std::string what;
  Os os;
  std::vector<std::string> executables;
  std::map<std::string, std::string> env;
  std::map<RegistryHive, std::string> app_paths;
  // The expected browser path; nullopt means none should be found.
  std::optional<std::string> chrome;
  // The expected driver path, nullopt when none should be found.
  std::optional<std::string> driver;  // "BIN" stands for the bundled one
};

// Makes googletest print a failing parameter by its name instead of its bytes.
void PrintTo(const Machine& m, std::ostream* os) { *os << m.what; }

// The driver that sits in BIN_DIR, with the .exe suffix only on Windows.
std::string bundled(Os os) {
  return (BIN_DIR() / (os == Os::Windows ? "chromedriver.exe" : "chromedriver")).string();
}

class OnMachine : public ::testing::TestWithParam<Machine> {
 protected:
  void SetUp() override {
    const Machine& m = GetParam();
    // "BIN" entries become the bundled driver's real path, which depends on the OS under test.
    for (auto e : m.executables) probe_.probe.executables.insert(e == "BIN" ? bundled(m.os) : e);
    probe_.probe.environment = m.env;
    // The empty value name writes the key's default value, the one the lookup reads.
    for (const auto& [hive, path] : m.app_paths) registry_.set(hive, kAppPaths, "", path);
  }
  // Members are built in declaration order before SetUp runs: the OS is forced first, and
  // registry_scope_ comes after registry_ because it refers to it.
  base::ScopedPlatformForTesting platform_{GetParam().os};
  testing::ScopedFakePathProbe probe_;
  platform::InMemoryRegistry registry_;
  platform::ScopedRegistryForTesting registry_scope_{registry_};
};

TEST_P(OnMachine, FindsTheBrowserAndTheDriverWhereThatPlatformKeepsThem) {
  const Machine& m = GetParam();
  std::vector<std::string> searched;
  EXPECT_EQ(find_chrome(m.os, searched), m.chrome);
  // The list of places searched is filled even when nothing is found, as in the linux_nothing
  // case.
  EXPECT_FALSE(searched.empty());
  searched.clear();
  // Turns the "BIN" shorthand into the bundled path before comparing.
  auto want = m.driver && *m.driver == "BIN" ? std::optional(bundled(m.os)) : m.driver;
  EXPECT_EQ(find_driver(m.os, searched), want);
}

const std::map<std::string, std::string> kLinuxPath{{"PATH", "/usr/local/bin:/usr/bin"}};
const std::map<std::string, std::string> kWindowsEnv{
    {"PATH", "C:\\Windows;C:\\tools"},
    {"PATHEXT", ".COM;.EXE"},
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"}};
const char* kUserChrome = "C:\\Users\\ana\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
const char* kMachineChrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

// The cases fix the search order: on Linux google-chrome-stable before chromium and the bundled
// driver before PATH; on macOS /Applications before the home folder and /opt/homebrew/bin before
// /usr/local/bin; on Windows the user's App Paths before the machine's, an entry whose file is
// missing skipped, a quoted value unquoted, and a per-user install under LOCALAPPDATA found
// without any registry entry.
INSTANTIATE_TEST_SUITE_P(
    Locate, OnMachine,
    ::testing::Values(
        Machine{"linux_google_chrome_before_chromium",
                Os::Linux,
                {"/usr/bin/chromium", "/usr/local/bin/google-chrome-stable",
                 "/usr/bin/chromedriver", "BIN"},
                kLinuxPath,
                {},
                "/usr/local/bin/google-chrome-stable",
                "BIN"},
        Machine{"linux_chromium_browser_only",
                Os::Linux,
                {"/usr/bin/chromium-browser", "/usr/bin/chromedriver"},
                kLinuxPath,
                {},
                "/usr/bin/chromium-browser",
                "/usr/bin/chromedriver"},
        Machine{"linux_nothing", Os::Linux, {"/usr/bin/firefox"}, kLinuxPath, {}, {}, {}},
        Machine{
            "mac_system_applications_before_the_users",
            Os::MacOS,
            {"/Users/ana/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
             "/Applications/Chromium.app/Contents/MacOS/Chromium", "/usr/local/bin/chromedriver"},
            {{"HOME", "/Users/ana"}, {"PATH", "/usr/bin:/bin"}},
            {},
            "/Applications/Chromium.app/Contents/MacOS/Chromium",
            "/usr/local/bin/chromedriver"},
        Machine{"mac_users_own_chrome_and_homebrew_driver",
                Os::MacOS,
                {"/Users/ana/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                 "/opt/homebrew/bin/chromedriver", "/usr/local/bin/chromedriver"},
                {{"HOME", "/Users/ana"}, {"PATH", "/usr/bin:/bin"}},
                {},
                "/Users/ana/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                "/opt/homebrew/bin/chromedriver"},
        // A stale App Paths entry for the user gives way to the machine's.
        Machine{"windows_app_paths_user_then_machine",
                Os::Windows,
                {"D:\\Chrome\\chrome.exe", kMachineChrome, "C:\\tools\\chromedriver.exe"},
                kWindowsEnv,
                {{RegistryHive::CurrentUser, "C:\\gone\\chrome.exe"},
                 {RegistryHive::LocalMachine, "\"D:\\Chrome\\chrome.exe\""}},
                "D:\\Chrome\\chrome.exe",
                "C:\\tools\\chromedriver.exe"},
        Machine{"windows_app_paths_of_the_user_first",
                Os::Windows,
                {kUserChrome, kMachineChrome, "C:\\tools\\chromedriver.exe"},
                kWindowsEnv,
                {{RegistryHive::CurrentUser, kUserChrome},
                 {RegistryHive::LocalMachine, kMachineChrome}},
                kUserChrome,
                "C:\\tools\\chromedriver.exe"},
        Machine{"windows_per_user_install_without_registry",
                Os::Windows,
                {kUserChrome, "BIN", "C:\\tools\\chromedriver.exe"},
                kWindowsEnv,
                {},
                kUserChrome,
                "BIN"}),
    [](const auto& info) { return info.param.what; });

// A Linux machine with Chromium 156 and drivers whose --version the runner answers.
class LocateBrowser : public ::testing::Test {
 protected:
  // Every test in this fixture starts with a browser on PATH that reports version 156.
  void SetUp() override {
    probe_.probe.environment = kLinuxPath;
    probe_.probe.executables.insert("/usr/bin/chromium");
    version("/usr/bin/chromium",
            "Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)\n");
  }
  // Any two-argument call whose first argument is exe gets out as its output, and the second
  // argument must be --version.
  void version(const std::string& exe, const std::string& out) {
    runner_.fake.on(
        [exe](const std::vector<std::string>& a) { return a.size() == 2 && a[0] == exe; },
        [out](const std::vector<std::string>& a) {
          EXPECT_EQ(a[1], "--version");
          return util::CommandResult{0, out, ""};
        });
  }
  // Makes exe exist and report version v in the driver's own output format.
  void driver(const std::string& exe, const std::string& v) {
    probe_.probe.executables.insert(exe);
    version(exe, "ChromeDriver " + v + " (9f3bdf99-refs/branch-heads/8078@{#2633})\n");
  }
  // Returns the message locate_browser throws, and fails the test if it returns normally.
  std::string error() {
    try {
      locate_browser(Os::Linux);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  base::ScopedPlatformForTesting platform_{Os::Linux};
  testing::ScopedFakePathProbe probe_;
  testing::ScopedFakeRunner runner_;
};

TEST_F(LocateBrowser, TakesTheFirstDriverOfTheBrowsersMajorVersion) {
  // The bundled driver is tried first but has major version 120, so it is passed over for the PATH
  // one with 156.
  driver(bundled(Os::Linux), "120.0.6099.109");  // stale
  driver("/usr/bin/chromedriver", "156.0.8078.149");
  auto found = locate_browser(Os::Linux);
  EXPECT_EQ(found.chrome, "/usr/bin/chromium");
  EXPECT_EQ(found.chrome_version, "156.0.8078.149");
  EXPECT_EQ(found.driver, "/usr/bin/chromedriver");
  EXPECT_EQ(found.driver_version, "156.0.8078.149");
}

// Three states in turn: no driver, so the message lists each place looked and the browser version;
// a driver of another major version, so both versions and the driver's path appear; then no
// browser, so the PATH names searched for it are listed.
TEST_F(LocateBrowser, SaysInSpanishWhatIsMissingOrDiffersAndWhereItLooked) {
  EXPECT_THAT(error(),
              AllOf(HasSubstr("No se encontró ChromeDriver"), HasSubstr(bundled(Os::Linux)),
                    HasSubstr("chromedriver (PATH)"), HasSubstr("156.0.8078.149")));
  driver("/usr/bin/chromedriver", "120.0.6099.109");
  EXPECT_THAT(error(), AllOf(HasSubstr("no coinciden"), HasSubstr("Chrome 156.0.8078.149"),
                             HasSubstr("ChromeDriver 120.0.6099.109 (/usr/bin/chromedriver)")));
  probe_.probe.executables.erase("/usr/bin/chromium");
  EXPECT_THAT(error(), AllOf(HasSubstr("No se encontró Chrome"), HasSubstr("google-chrome (PATH)"),
                             HasSubstr("chromium-browser (PATH)")));
}

TEST_F(LocateBrowser, ABrowserThatGivesNoVersionIsAnErrorNotAGuess) {
  // A browser that exits with status 1 must give an error that carries its stderr, never a guessed
  // version.
  runner_.fake.on("/usr/bin/chromium", util::CommandResult{1, "", "cannot open display"});
  driver("/usr/bin/chromedriver", "156.0.8078.149");
  EXPECT_THAT(error(), AllOf(HasSubstr("No se pudo leer la versión de Chrome"),
                             HasSubstr("cannot open display")));
}

// Chrome on Windows prints nothing for --version: the newest version folder beside it counts.
TEST(LocateBrowserOnWindows, ReadsChromesVersionFromTheFolderBesideIt) {
  base::ScopedPlatformForTesting platform(Os::Windows);
  testing::ScopedFakePathProbe probe;
  testing::ScopedFakeRunner runner;
  platform::InMemoryRegistry registry;
  platform::ScopedRegistryForTesting registry_scope(registry);
  probe.probe.environment = kWindowsEnv;
  probe.probe.executables = {kMachineChrome, "C:\\tools\\chromedriver.exe"};
  // Only entries that are versions count, compared by number: 120.0.6099.109 beats 120.0.6099.71
  // even though "71" sorts after "109" as text.
  probe.probe.directories["C:\\Program Files\\Google\\Chrome\\Application"] = {
      "119.0.6045.200", "chrome.exe", "120.0.6099.109", "SetupMetrics", "120.0.6099.71"};
  runner.fake.on("chromedriver.exe",
                 util::CommandResult{0, "ChromeDriver 120.0.6099.109 (x)\n", ""});
  auto found = locate_browser(Os::Windows);
  EXPECT_EQ(found.chrome, kMachineChrome);
  EXPECT_EQ(found.chrome_version, "120.0.6099.109");
  EXPECT_EQ(found.driver, "C:\\tools\\chromedriver.exe");
  // The version comes from the folder alone, so the browser program is never run.
  EXPECT_TRUE(runner.fake.calls_with("chrome.exe").empty()) << "chrome.exe must not be run";
  probe.probe.directories.clear();
  // Without any version folder beside the browser, no version can be found and locating fails.
  EXPECT_THROW(locate_browser(Os::Windows), std::runtime_error);
}

}  // namespace
}  // namespace tavro_agent::tools::browser
