// chromedriver started as the agent starts it, with a headless Chromium session: ending the
// child ends the driver, the browser, its zygotes and renderers, and the crash handlers that
// leave the process group and session; also once the driver itself was killed first.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/platform/child_process.h"
#include "tavro_agent/platform/posix/process_tree.h"
#include "tavro_agent/tools/browser_locate.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using platform::posix::ProcEntry;

net::Response call(const std::string& method, const std::string& url, const std::string& body) {
  net::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 60s;
  req.no_proxy = true;
  return net::request(req);
}

// Every process under `root` by parent, with its start time.
std::map<pid_t, ProcEntry> tree_of(pid_t root) {
  auto procs = platform::posix::list_processes();
  std::map<pid_t, ProcEntry> tree;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& e : procs) {
      if ((e.pid == root || tree.count(e.ppid)) && !tree.count(e.pid)) {
        tree[e.pid] = e;
        grew = true;
      }
    }
  }
  return tree;
}

// Still running: the same process (pid and start time), not a zombie.
bool still_running(const ProcEntry& was) {
  for (const auto& e : platform::posix::list_processes()) {
    if (e.pid == was.pid && e.start == was.start) return !e.zombie;
  }
  return false;
}

class BrowserChild : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserChild, EndingTheDriverEndsEverythingItAndTheBrowserStarted) {
  const bool driver_killed_first = GetParam();
  auto install = tools::browser::locate_browser(base::current_os());
  ASSERT_EQ(tools::browser::major_version(install.chrome_version),
            tools::browser::major_version(install.driver_version));

  testing::TempDir dir;
  const uint16_t port = testing::free_loopback_port();
  auto driver = platform::ChildProcess::start({install.driver, "--port=" + std::to_string(port)},
                                              dir / "driver.log");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    try {
      ready = call("GET", base + "/status", "").status == 200;
    } catch (const net::TransportError&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(ready) << testing::read_bytes(dir / "driver.log");
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch",
                            {{"goog:chromeOptions",
                              {{"binary", install.chrome},
                               {"args",
                                {"--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                                 "--user-data-dir=" + (dir / "profile").string()}}}}}}}}};
  auto session = call("POST", base + "/session", caps.dump());
  ASSERT_EQ(session.status, 200) << session.body;

  const pid_t pid = static_cast<pid_t>(driver->pid());
  auto tree = tree_of(pid);
  int browsers = 0, detached = 0;
  for (const auto& [p, e] : tree) {
    if (p != pid && e.pgid == pid) ++browsers;
    if (::getsid(p) != ::getsid(pid)) ++detached;
  }
  EXPECT_GE(browsers, 3) << "the browser, its zygote and a renderer";
  EXPECT_GE(detached, 1) << "Chromium's crash handler leaves the session";

  if (driver_killed_first) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && driver->running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(driver->running());
    std::this_thread::sleep_for(300ms);
    int left = 0;
    for (const auto& [p, e] : tree) left += p != pid && still_running(e);
    EXPECT_GT(left, 0) << "a killed driver leaves its browser running";
  }
  driver->end_tree(5s);
  for (const auto& [p, e] : tree) {
    // Orphaned before end_tree looked, a crash handler is out of reach by parent; it ends by
    // itself once the browser it watches is gone.
    bool reachable = !driver_killed_first || e.pgid == pid;
    for (int i = 0; i < 500 && !reachable && still_running(e); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(still_running(e)) << "left running: " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Chromium, BrowserChild, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "after_the_driver_was_killed" : "while_all_run");
});

}  // namespace
}  // namespace tavro_agent
