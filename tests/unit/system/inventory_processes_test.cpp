/*
 * Checks the system group's inventory and process-listing tools, sometimes through the Linux-bound
 * registry's runners and sometimes by calling the functions directly. The real-machine tests read
 * this host's memory, disks and processes, so they check only ranges, units and field order. The
 * other tests install scripted metrics, WMI answers and a pretend OS through scoped test hooks
 * that last until the end of the test body. The process tests depend on CPU shares being computed
 * between consecutive listings, so each listing's figures depend on the sample kept from the one
 * before it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/standin/fake_system_metrics.h"
#include "tavro_agent/platform/standin/scripted_host_metrics.h"
#include "tavro_agent/platform/standin/scripted_wmi.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/tools/processes.h"
#include "tavro_agent/tools/system.h"

// Passed to posix_spawn so the spinning child inherits this process's environment.
extern char** environ;

namespace tavro_agent::tools {
namespace {

// The group's rows as the registry binds them.
Registry& group_registry() {
  // Built once, on first use, bound for Linux, and shared by every call() in this file.
  static Registry r({system_group()}, base::Os::Linux);
  return r;
}

using base::Json;
using platform::ProcessSample;

// Runs a tool by name as the agent would, so argument parsing and defaults are exercised. An
// unknown name throws instead of dereferencing an empty entry.
Json call(const std::string& tool, const Json& args = Json::object()) {
  auto entry = group_registry().get(tool);
  if (!entry) throw std::runtime_error("no tool " + tool);
  return entry->runner(args);
}

// Collects member names in iteration order. The expected lists below are not alphabetical, so
// these checks rely on the Json object iterating in insertion order.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

// True when v has at most `digits` decimals, within 1e-6 after scaling. Example: 7.75 with 2
// digits scales to 775.0 and passes, while 7.755 scales to 775.5 and fails.
bool has_decimals_at_most(double v, int digits) {
  double scaled = v * std::pow(10.0, digits);
  return std::fabs(scaled - std::round(scaled)) < 1e-6;
}

TEST(SystemInventory, RealRunHasTheMembersInOrderAndTheUnits) {
  Json inv = call("get_system_inventory");
  EXPECT_EQ(keys(inv), (std::vector<std::string>{
                           "hostname", "os", "os_version", "cpu", "cpu_cores_physical",
                           "cpu_cores_logical", "cpu_percent", "ram_total_gb", "ram_used_gb",
                           "ram_percent", "disks"}));
  // rfind at position 0 is a prefix test: the os string must begin with "Linux ".
  EXPECT_EQ(inv["os"].get<std::string>().rfind("Linux ", 0), 0u);
  EXPECT_FALSE(inv["cpu"].get<std::string>().empty());
  EXPECT_GE(inv["cpu_cores_logical"].get<int>(), 1);
  double total = inv["ram_total_gb"].get<double>();
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // Pages times page size gives bytes, and dividing by 2^30 gives GiB. Example: 2097152 pages of
  // 4096 bytes is exactly 8.0. The 0.011 tolerance leaves room for the tool's two-decimal
  // rounding.
  EXPECT_NEAR(total, static_cast<double>(pages) * page / 1073741824.0, 0.011);
  EXPECT_TRUE(has_decimals_at_most(total, 2));
  EXPECT_LE(inv["ram_used_gb"].get<double>(), total);
  double cpu = inv["cpu_percent"].get<double>();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  ASSERT_TRUE(inv["disks"].is_array());
  ASSERT_FALSE(inv["disks"].empty()) << "the root file system is a physical partition here";
  for (const auto& d : inv["disks"]) {
    EXPECT_EQ(keys(d), (std::vector<std::string>{"device", "mountpoint", "fstype", "total_gb",
                                                 "used_gb", "free_gb", "percent"}));
    // Pseudo file systems must not appear among the disks.
    EXPECT_NE(d["fstype"], "proc");
    EXPECT_NE(d["fstype"], "tmpfs");
    EXPECT_TRUE(has_decimals_at_most(d["total_gb"].get<double>(), 2));
    // Used plus free may be below the total but may exceed it only by 0.02, which covers the
    // rounding of the values to two decimals.
    EXPECT_LE(d["used_gb"].get<double>() + d["free_gb"].get<double>(),
              d["total_gb"].get<double>() + 0.02);
  }
}

TEST(SystemInventory, WindowsTakesTheWmiProcessorNameAndSkipsRefusedPartitions) {
  // The pretend platform makes the tool ask WMI for the processor name.
  base::ScopedPlatformForTesting windows(base::Os::Windows);
  platform::ScriptedWmi wmi;
  // The padding checks that the tool trims surrounding spaces from the WMI name.
  wmi.answer("root\\cimv2", "Win32_Processor",
             {Json{{"Name", "  Intel(R) Core(TM) i7-1165G7 @ 2.80GHz  "}}});
  platform::ScopedWmiForTesting wmi_scope(wmi);
  platform::FakeSystemMetrics metrics;
  // With a total of 8 GiB and 2 GiB as the second figure, the expected ram_used_gb is 6.0, the
  // difference. The percent 75.04 comes back rounded to 75.0.
  metrics.memory_info = {8ull << 30, 2ull << 30, 75.04};
  // Expected back as 33.3: the percent keeps one decimal.
  metrics.cpu = 33.333;
  metrics.add_partition({"C:\\", "C:\\", "NTFS"}, {100ull << 30, 40ull << 30, 60ull << 30, 40.0});
  // A partition that fails with Permission is left out rather than failing the tool, so only C:
  // remains.
  metrics.add_partition({"D:\\", "D:\\", "NTFS"}, {}, platform::FakeSystemMetrics::Failure::Permission);
  platform::ScopedSystemMetricsForTesting metrics_scope(&metrics);
  platform::ScriptedHostMetrics host;
  // No physical core count and 8 logical cores: the missing count must show as null.
  host.counts = {std::nullopt, 8};
  platform::ScopedHostMetricsForTesting host_scope(host);

  Json inv = get_system_inventory();
  EXPECT_EQ(inv["cpu"], "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
  EXPECT_TRUE(inv["cpu_cores_physical"].is_null());
  EXPECT_EQ(inv["cpu_cores_logical"], 8);
  EXPECT_EQ(inv["cpu_percent"], 33.3);
  EXPECT_EQ(inv["ram_total_gb"], 8.0);
  EXPECT_EQ(inv["ram_used_gb"], 6.0);
  EXPECT_EQ(inv["ram_percent"], 75.0);
  ASSERT_EQ(inv["disks"].size(), 1u);
  EXPECT_EQ(inv["disks"][0]["mountpoint"], "C:\\");
  EXPECT_EQ(inv["disks"][0]["free_gb"], 60.0);

  // WMI unreachable: the platform's own description stays.
  platform::ScriptedWmi broken;
  broken.fail("root\\cimv2", "Win32_Processor", "RPC server unavailable");
  // Declared later, this scope takes over from the first one for the rest of the test.
  platform::ScopedWmiForTesting broken_scope(broken);
  EXPECT_FALSE(get_system_inventory()["cpu"].get<std::string>().empty());
  EXPECT_NE(get_system_inventory()["cpu"], "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
}

TEST(SystemInventory, AnotherFailingPartitionFailsTheTool) {
  platform::FakeSystemMetrics metrics;
  // Only a Permission failure is skipped. Failure::Other on a partition makes the whole tool
  // throw.
  metrics.add_partition({"/dev/sdz", "/mnt/z", "ext4"}, {}, platform::FakeSystemMetrics::Failure::Other);
  platform::ScopedSystemMetricsForTesting scope(&metrics);
  EXPECT_THROW(get_system_inventory(), std::runtime_error);
}

// ---- list_processes ------------------------------------------------------------------------

TEST(ListProcesses, LimitsAreClampedAndSortByIsEchoed) {
  // A limit of 0 is raised to 1, and sort_by defaults to "cpu".
  Json one = call("list_processes", {{"limit", 0}});
  EXPECT_EQ(one["processes"].size(), 1u);
  EXPECT_EQ(one["sorted_by"], "cpu");
  // A limit of 500 is capped at 50. An unknown sort key is echoed back, while the list is still
  // ordered by CPU, as the loop below checks.
  Json many = call("list_processes", {{"limit", 500}, {"sort_by", "nonsense"}});
  EXPECT_EQ(many["sorted_by"], "nonsense");
  EXPECT_LE(many["processes"].size(), 50u);
  // At least two processes are needed so the order check compares something.
  EXPECT_GE(many["processes"].size(), 2u);
  const auto& procs = many["processes"];
  for (size_t i = 1; i < procs.size(); ++i) {
    EXPECT_GE(procs[i - 1]["cpu_percent"].get<double>(), procs[i]["cpu_percent"].get<double>());
  }
  const auto& first = procs[0];
  EXPECT_EQ(keys(first),
            (std::vector<std::string>{"pid", "name", "user", "cpu_percent", "memory_mb"}));
  // A non-numeric limit and an unknown argument name both make the runner throw.
  EXPECT_THROW(call("list_processes", {{"limit", "muchos"}}), std::exception);
  EXPECT_THROW(call("list_processes", {{"order", "cpu"}}), std::exception);
}

TEST(ListProcesses, MemorySortFindsOurOwnProcessWithItsResidentSize) {
  std::vector<char> ballast(64 << 20, 1);  // touched: resident
  Json r = call("list_processes", {{"sort_by", "memory"}, {"limit", 50}});
  const auto& procs = r["processes"];
  for (size_t i = 1; i < procs.size(); ++i) {
    EXPECT_GE(procs[i - 1]["memory_mb"].get<double>(), procs[i]["memory_mb"].get<double>());
  }
  bool found = false;
  for (const auto& p : procs) {
    if (p["pid"] == ::getpid()) {
      found = true;
      // Memory is reported in MiB, so the 64 MiB ballast alone reaches 64.
      EXPECT_GE(p["memory_mb"].get<double>(), 64.0);
      EXPECT_FALSE(p["user"].get<std::string>().empty());
    }
  }
  // The test process may be pushed out only when 50 larger processes fill the list.
  EXPECT_TRUE(found || procs.size() == 50u);
  // Reading the buffer after the listing keeps it alive, and resident, until then.
  EXPECT_EQ(ballast[12345], 1);
}

TEST(ListProcesses, CpuShareIsMeasuredSinceTheLastListing) {
  pid_t child = 0;
  // A shell busy loop keeps one CPU spinning.
  const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto cpu_of = [&](const Json& r) -> std::optional<double> {
    for (const auto& p : r["processes"]) {
      if (p["pid"] == child) return p["cpu_percent"].get<double>();
    }
    return std::nullopt;
  };
  // The first listing that sees a process gives 0.0; the next one its share since then.
  Json first = list_processes("cpu", 50);
  // 600 ms between the listings gives the spinning child a measurable share.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Json second = list_processes("cpu", 50);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped before any assertion, so a failing ASSERT cannot leave it
  // spinning.
  auto share = cpu_of(second);
  ASSERT_TRUE(share) << "a spinning process is among the busiest";
  EXPECT_GT(*share, 0.0);
  // The child may be missing from the first listing's top 50. When it is present, its first share
  // must be exactly 0.0.
  if (auto before = cpu_of(first)) {
    EXPECT_EQ(*before, 0.0);
  }
}

TEST(ListProcesses, ReusedPidStartsAtZeroAndTiesKeepWalkOrder) {
  platform::ScriptedHostMetrics host;
  // The fourth field is cpu_seconds and the last is start_ticks, as the assignments below change
  // them. b has no name, no user and no memory size.
  ProcessSample a{10, "worker", "ana", 1.0, 10 << 20, 100};
  ProcessSample b{11, "", "", 5.0, std::nullopt, 200};
  ProcessSample c{12, "idle", "luis", 0.0, 30 << 20, 300};
  ProcessSample a2 = a, b_reused = b, c2 = c;
  // Only pid 10 gains CPU time, from 1.0 to 3.0, so it gets a positive share in the second
  // listing.
  a2.cpu_seconds = 3.0;
  b_reused.start_ticks = 999;  // another process that got pid 11
  // The time of pid 11 rises from 5.0 to 9.0, but its new start tick marks it as a different
  // process. Its share therefore restarts at 0.0 instead of counting the 4 seconds.
  b_reused.cpu_seconds = 9.0;
  // Two snapshots, one taken by each of the first two listings in turn.
  host.snapshots = {{a, b, c}, {a2, b_reused, c2}};
  platform::ScopedHostMetricsForTesting scope(host);

  Json first = list_processes("cpu", 10);
  ASSERT_EQ(first["processes"].size(), 3u);
  // A process seen for the first time gives 0.0, so all three tie.
  for (const auto& p : first["processes"]) EXPECT_EQ(p["cpu_percent"], 0.0);
  EXPECT_EQ(first["processes"][0]["pid"], 10) << "ties keep the walk order";
  // An empty name shows as "?", and a missing memory size as 0.0.
  EXPECT_EQ(first["processes"][1]["name"], "?");
  EXPECT_EQ(first["processes"][1]["memory_mb"], 0.0);

  Json second = list_processes("cpu", 10);
  EXPECT_EQ(second["processes"][0]["pid"], 10);
  EXPECT_GT(second["processes"][0]["cpu_percent"].get<double>(), 0.0);
  // pids 11 and 12 tie at 0.0, and walk order puts 11 first.
  EXPECT_EQ(second["processes"][1]["pid"], 11);
  EXPECT_EQ(second["processes"][1]["cpu_percent"], 0.0);

  Json by_memory = list_processes("memory", 2);
  ASSERT_EQ(by_memory["processes"].size(), 2u);
  // 30 << 20 bytes is 30 MiB and 10 << 20 bytes is 10 MiB, so memory order is 12, then 10, then b
  // with no size. The limit of 2 cuts b.
  EXPECT_EQ(by_memory["processes"][0]["pid"], 12);
  EXPECT_EQ(by_memory["processes"][0]["memory_mb"], 30.0);
  EXPECT_EQ(by_memory["processes"][1]["pid"], 10);
}

}  // namespace
}  // namespace tavro_agent::tools
