#include <gtest/gtest.h>

#include "support/fake_runner.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/inventory.h"
#include "tavro_agent/platform/host_info.h"
#include "tavro_agent/platform/standin/fake_system_metrics.h"
#include "tavro_agent/platform/standin/scripted_wmi.h"

namespace tavro_agent {
namespace {

using base::Json;
using platform::FakeSystemMetrics;

// One GiB, 2^30 bytes; all sizes below are written in it.
constexpr uint64_t kGiB = 1073741824ull;

TEST(Inventory, RecordInMemberOrderWithPartitionsRefusedForPermissionLeftOut) {
  FakeSystemMetrics m;
  // 16 + 1/3 GiB is 16.333..., which must come out as 16.33.
  m.memory_info.total = 16 * kGiB + kGiB / 3;
  // The third value is what becomes free_gb: 40/3 GiB is 13.333..., reported as 13.33, while the
  // first, 100 GiB, is total_gb.
  m.add_partition({"/dev/sda1", "/", "ext4"}, {100 * kGiB, 60 * kGiB, 40 * kGiB / 3, 0});
  // A partition refused for permission is dropped from disks without failing the record.
  m.add_partition({"/dev/sdb1", "/secret", "xfs"}, {kGiB, 0, kGiB, 0},
                  FakeSystemMetrics::Failure::Permission);
  m.add_partition({"/dev/sdc1", "/data", "btrfs"}, {kGiB / 2, 0, kGiB / 4, 0});
  platform::ScopedSystemMetricsForTesting scope(&m);

  Json inv = collect_inventory("mid-1");
  std::vector<std::string> keys;
  // Collecting the keys in iteration order checks their sequence, not only their presence.
  for (auto it = inv.begin(); it != inv.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"machine_id", "hostname", "os", "cpu", "ram_gb", "disks"}));
  auto host = platform::host_info();
  EXPECT_EQ(inv["machine_id"], "mid-1");
  EXPECT_EQ(inv["hostname"], host.host_name);
  EXPECT_EQ(inv["os"], host.system + " " + host.release + " (" + host.version + ")");
  // An exact double comparison, so it passes only if the value is rounded to the same two-place
  // number.
  EXPECT_EQ(inv["ram_gb"], 16.33);
  EXPECT_EQ(inv["disks"], Json::parse(R"([
    {"device": "/dev/sda1", "fstype": "ext4", "total_gb": 100.0, "free_gb": 13.33},
    {"device": "/dev/sdc1", "fstype": "btrfs", "total_gb": 0.5, "free_gb": 0.25}])"));
}

TEST(Inventory, OtherPartitionFailureFailsTheCollection) {
  FakeSystemMetrics m;
  m.memory_info.total = kGiB;
  m.add_partition({"/dev/sda1", "/", "ext4"}, {kGiB, 0, kGiB, 0},
                  FakeSystemMetrics::Failure::Other);
  platform::ScopedSystemMetricsForTesting scope(&m);
  EXPECT_THROW(collect_inventory("m"), std::runtime_error);

  // With no metrics source installed at all, the collection must throw as well.
  platform::ScopedSystemMetricsForTesting none(nullptr);
  EXPECT_THROW(collect_inventory("m"), std::runtime_error);
}

TEST(Inventory, RealFacilityListsThisMachinesRoot) {
  Json inv = collect_inventory("m");
  EXPECT_GT(inv["ram_gb"].get<double>(), 0.0);
  EXPECT_FALSE(inv["cpu"].get<std::string>().empty());
  for (const auto& d : inv["disks"])
    EXPECT_GE(d["total_gb"].get<double>(), d["free_gb"].get<double>());
}

// The expected fallback: the host's processor string, else its machine string, else "unknown".
std::string platform_default() {
  auto h = platform::host_info();
  return !h.processor.empty() ? h.processor : !h.machine.empty() ? h.machine : "unknown";
}

TEST(ProcessorName, WindowsAsksWmiAndKeepsThePlatformValueWhenItFails) {
  base::ScopedPlatformForTesting win(base::Os::Windows);
  platform::ScriptedWmi wmi;
  platform::ScopedWmiForTesting scope(wmi);
  // Only the first row counts, with its surrounding blanks trimmed; the second row must be
  // ignored.
  wmi.answer(
      "root\\cimv2", "Win32_Processor",
      {Json{{"Name", "  Intel(R) Core(TM) i7-1185G7 @ 3.00GHz  "}}, Json{{"Name", "second"}}});
  EXPECT_EQ(processor_name(), "Intel(R) Core(TM) i7-1185G7 @ 3.00GHz");
  ASSERT_EQ(wmi.queries().size(), 1u);
  EXPECT_EQ(wmi.queries()[0].first, "root\\cimv2");

  // A failed query and an answer with no rows both fall back to the platform value.
  wmi.fail("root\\cimv2", "Win32_Processor", "0x80041003 access denied");
  EXPECT_EQ(processor_name(), platform_default());
  wmi.answer("root\\cimv2", "Win32_Processor", {});
  EXPECT_EQ(processor_name(), platform_default());
}

TEST(ProcessorName, MacUsesSysctlOnlyWhenItAnswers) {
  base::ScopedPlatformForTesting mac(base::Os::MacOS);
  struct Case {
    tools::util::CommandResult answer;
    std::string expected;
  };
  // Only exit status 0 with non-blank output is used, with the trailing newline removed; blank
  // output, or a non-zero status even with good output, falls back.
  const std::vector<Case> cases = {
      {{0, "Apple M2 Pro\n", ""}, "Apple M2 Pro"},
      {{0, "  \n", ""}, platform_default()},
      {{1, "Apple M2 Pro\n", "unknown oid"}, platform_default()},
      {{124, "", "timeout"}, platform_default()},
  };
  for (const auto& c : cases) {
    testing::ScopedFakeRunner runner;
    runner.fake.on("sysctl", c.answer);
    EXPECT_EQ(processor_name(), c.expected);
    // Each case must run exactly one command, with this argv and a 5 s limit.
    auto call = runner.fake.only_call();
    EXPECT_EQ(call.argv, (std::vector<std::string>{"sysctl", "-n", "machdep.cpu.brand_string"}));
    EXPECT_EQ(call.timeout, 5);
  }
}

TEST(ProcessorName, LinuxRunsNothing) {
  base::ScopedPlatformForTesting lin(base::Os::Linux);
  testing::ScopedFakeRunner runner;
  EXPECT_EQ(processor_name(), platform_default());
  // On Linux no command is run at all.
  EXPECT_TRUE(runner.fake.calls().empty());
}

}  // namespace
}  // namespace tavro_agent
