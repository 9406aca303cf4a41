// What the agent asks of its own process: the single-instance mutex, its path, the
// process table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "contract/contract_platform.h"
#include "tavro_agent/platform/desktop_startup.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/platform/host_metrics.h"
#include "tavro_agent/platform/process_id.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::contract {
namespace {
namespace fs = std::filesystem;
using tools::util::run_cmd;

TEST(ProcessContract, InstanceMutexSeenByAnotherProcess) {
  std::random_device rd;
  // A random suffix so that a run never meets a mutex left by another.
  const std::string name = "TavroContrato" + std::to_string(rd());
  const std::string child = utf8(helper_program("contract_child"));
  bool held = platform::native_desktop_startup_calls().hold_named_mutex(name);
  // Where named mutexes don't exist, hold must report false and the child must answer 2, not 0 or
  // 1.
  if (!kHasNamedMutexes) {
    EXPECT_FALSE(held) << "nothing to hold here, and no success reported for it";
    EXPECT_EQ(run_cmd({child, "mutex", name}, 30).code, 2);
    return;
  }
  ASSERT_TRUE(held);
  // The child is a separate process, so finding the mutex shows it is visible beyond this one.
  EXPECT_EQ(run_cmd({child, "mutex", name}, 30).code, 0) << "a second process sees it held";
  // A name that differs by one character must not be found: the lookup is by the exact name.
  EXPECT_EQ(run_cmd({child, "mutex", name + "x"}, 30).code, 1);
  // Holding a name this process already holds must still report true.
  EXPECT_TRUE(platform::native_desktop_startup_calls().hold_named_mutex(name))
      << "an existing mutex is no failure";
}

TEST(ProcessContract, ExecutablePathUnderANonAsciiFolder) {
  fs::path own = platform::executable_path();
  EXPECT_TRUE(own.is_absolute()) << utf8(own);
  EXPECT_EQ(own.stem(), fs::path("contract_tests"));
  EXPECT_FALSE(platform::home_directory().empty());

  TempDir dir;
  // A folder with accents and an emoji; the child reports its own path in hex, which must decode
  // to exactly this copy's path.
  fs::path copy = dir.path / from_utf8("agente ñ \xF0\x9F\x98\x80") /
                  helper_program("contract_child").filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(helper_program("contract_child"), copy);
  auto r = run_cmd({utf8(copy), "exe"}, 30);
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = unhex_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(from_utf8(lines[0]), copy);
}

TEST(ProcessContract, OwnProcessListedWithItsMemory) {
  auto& metrics = platform::native_host_metrics();
  auto counts = metrics.cpu_counts();
  ASSERT_TRUE(counts.logical.has_value());
  EXPECT_GE(*counts.logical, 1);
  const long me = platform::current_process_id();
  auto all = metrics.processes();
  EXPECT_GT(all.size(), 1u);
  // The own pid must be listed, with a name holding the test binary's, a resident size and CPU
  // time.
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == me; });
  ASSERT_NE(it, all.end()) << "own pid " << me << " not listed";
  EXPECT_NE(it->name.find("contract_tests"), std::string::npos) << it->name;
  ASSERT_TRUE(it->rss_bytes.has_value());
  // 1u << 20 is 1048576 bytes.
  EXPECT_GT(*it->rss_bytes, 1u << 20) << "a running test binary holds more than a megabyte";
  EXPECT_TRUE(it->cpu_seconds.has_value());
}

}  // namespace
}  // namespace tavro_agent::contract
