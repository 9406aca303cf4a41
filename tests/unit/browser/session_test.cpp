// The browser session's pure rules and its lock, without a browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/temp_dir.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/browser.h"
#include "tavro_agent/tools/browser_session.h"

namespace tavro_agent::tools::browser {
namespace {

using base::Json;
using namespace std::chrono_literals;

TEST(CompleteUrl, SchemeIgnoresCaseBlanksAreTrimmedOtherSchemesGetThePrefix) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"example.com/a?b=1", "https://example.com/a?b=1"},
      {"  example.com \n", "https://example.com"},
      {"http://x", "http://x"},
      {"HTTPS://x", "HTTPS://x"},
      {"Http://x", "Http://x"},
      {"ftp://x", "https://ftp://x"},
      {"file:///etc/passwd", "https://file:///etc/passwd"},
      {"javascript:alert(1)", "https://javascript:alert(1)"},
      {"https:/x", "https://https:/x"},
      {"httpsx://x", "https://httpsx://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_url(c.in), c.out) << "[" << c.in << "]";
}

ToolRow row(const std::string& name) {
  for (auto& r : browser_group().load(base::current_os()))
    if (r.name == name) return r;
  throw std::runtime_error("no row " + name);
}

TEST(BrowserSessionTools, WithoutABrowser) {
  EXPECT_EQ(row("browser_open").runner({{"url", "  "}}),
            Json::parse(R"({"success": false, "error": "url vacia"})"));
  EXPECT_EQ(row("browser_navigate").runner({{"url", ""}}),
            Json::parse(R"({"success": false, "error": "url vacia"})"));
  EXPECT_EQ(row("browser_close").runner(Json::object()),
            Json::parse(R"({"success": true, "note": "no habia sesion"})"));
  {
    // A visible browser needs a display: said plainly, before anything starts.
    testing::ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
    base::ScopedPlatformForTesting on_linux(base::Os::Linux);
    EXPECT_EQ(row("browser_open").runner({{"url", "example.com"}}),
              Json({{"success", false},
                    {"error",
                     "no hay pantalla para un Chrome visible (DISPLAY sin definir); "
                     "usa headless=true"}}));
  }
  Held held = hold();
  EXPECT_EQ(held.driver(), nullptr);
  EXPECT_EQ(dismiss_cookies(held), "");  // under the lock: must not lock again
}

// The profile folder is made when the group loads, owner-only; a folder that cannot be made
// is logged and the tools still load.
TEST(BrowserSessionTools, ProfileFolderIsOwnerOnlyAndItsFailureDoesNotStopTheRegistry) {
  testing::TempDir dir;
  {
    testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
    reload_config_for_testing();
    EXPECT_GE(browser_group().load(base::current_os()).size(), 3u);
    struct stat st {};
    ASSERT_EQ(stat(profile_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  testing::write_bytes(dir / "file", "x");
  {
    // APP_DIR under a regular file: nothing can be created there.
    testing::ScopedEnv local("LOCALAPPDATA", (dir / "file").string());
    reload_config_for_testing();
    EXPECT_NO_THROW(EXPECT_FALSE(browser_group().load(base::current_os()).empty()));
    EXPECT_FALSE(std::filesystem::exists(profile_dir()));
  }
  reload_config_for_testing();
}

// Browser tools run one at a time: a second caller waits for the holder, also when the
// holder's tool raised, and many callers at once never deadlock.
TEST(BrowserSessionTools, CallersAreSerialisedAndALockIsFreedByARaisingTool) {
  auto close = row("browser_close").runner;
  std::promise<void> release;
  std::atomic<bool> holding{false};
  auto holder = std::async(std::launch::async, [&] {
    Held held = hold();
    holding = true;
    release.get_future().wait();
    throw std::runtime_error("tool failed");
  });
  while (!holding) std::this_thread::yield();
  auto waiter = std::async(std::launch::async, [&] { return close(Json::object()); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_THROW(holder.get(), std::runtime_error);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get()["success"], true);

  std::vector<std::future<Json>> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back(std::async(std::launch::async, [&] {
      Json last;
      for (int k = 0; k < 50; ++k) last = close(Json::object());
      return last;
    }));
  }
  for (auto& f : many) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get()["note"], "no habia sesion");
  }
}

}  // namespace
}  // namespace tavro_agent::tools::browser
