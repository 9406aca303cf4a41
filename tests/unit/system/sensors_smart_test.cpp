/*
 * Tests the sensor-readings and S.M.A.R.T. tools. The sensor tool combines temperature, fan and
 * battery readings taken from scripted host metrics. The disk tool finds smartctl through a fake
 * path probe and runs it through a fake runner, scanning first and then reading each device the
 * scan lists. Some tests run the real tools on this machine through the Linux-bound registry. The
 * scripted host object is changed between calls within a test while its scope stays installed.
 */
#include <gtest/gtest.h>

#include "support/fake_path_probe.h"
#include "support/fake_runner.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/standin/scripted_host_metrics.h"
#include "tavro_agent/tools/disk.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/tools/system.h"
#include "tavro_agent/tools/sensors.h"

namespace tavro_agent::tools {
namespace {

// The group's rows as the registry binds them.
Registry& group_registry() {
  // Built once, on first use, bound for Linux.
  static Registry r({system_group()}, base::Os::Linux);
  return r;
}

using base::Json;
using testing::ScopedFakeRunner;

// Tail of the note. The tool puts the facility's name in front of it.
const char* kNote = " no expone sensores en este sistema; considera LibreHardwareMonitor.";

TEST(Sensors, ThisMachineHasNoSensorsSoTheNoteNamesTheFacility) {
  // On this machine both groups are expected to be empty objects, with the note naming libsensors.
  Json r = group_registry().get("get_sensor_readings")->runner(Json::object());
  EXPECT_EQ(r["temperatures"], Json::object());
  EXPECT_EQ(r["fans"], Json::object());
  EXPECT_TRUE(r.contains("battery"));
  EXPECT_EQ(r["note"], std::string("libsensors") + kNote);
  // An empty group that did not fail carries no error member.
  EXPECT_FALSE(r.contains("temperatures_error"));
}

TEST(Sensors, GroupsAreGuardedApartAndTheBatteryIsNot) {
  platform::ScriptedHostMetrics host;
  // Each group fails on its own: the temperature error is reported beside the fan readings.
  host.temps_error = "hwmon read failed";
  host.fan_readings = {{"thinkpad", {{"fan1", 2400}}}};
  host.bat = platform::Battery{81.5, std::nullopt};
  platform::ScopedHostMetricsForTesting scope(host);

  Json r = get_sensor_readings();
  EXPECT_EQ(r["temperatures"], Json::object());
  EXPECT_EQ(r["temperatures_error"], "hwmon read failed");
  // Fan readings become label/current objects, with the current as a double.
  EXPECT_EQ(r["fans"], (Json{{"thinkpad", Json::array({Json{{"label", "fan1"}, {"current", 2400.0}}})}}));
  EXPECT_FALSE(r.contains("fans_error"));
  // An unknown plugged state appears as null.
  EXPECT_EQ(r["battery"], (Json{{"percent", 81.5}, {"plugged", nullptr}}));
  EXPECT_FALSE(r.contains("note")) << "a group holds readings";

  host.temps_error.reset();
  // The fields are label, current, high and critical, and a missing limit appears as null.
  host.temps = {{"coretemp", {{"Package id 0", 48.0, 80.0, std::nullopt}, {"Core 0", 45.0, std::nullopt, 100.0}}}};
  Json t = get_sensor_readings()["temperatures"]["coretemp"];
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], (Json{{"label", "Package id 0"}, {"current", 48.0}, {"high", 80.0}, {"critical", nullptr}}));
  EXPECT_EQ(t[1]["critical"], 100.0);

  // A battery failure is not kept within a group, so the whole tool throws.
  host.battery_error = "battery gone";
  EXPECT_THROW(get_sensor_readings(), std::runtime_error);
}

TEST(Sensors, WindowsAndMacOsLeaveTheGroupsEmpty) {
  platform::ScriptedHostMetrics host;
  // The facility name comes from the host metrics and leads the note.
  host.facility = "Win32";
  host.temps = {{"acpitz", {{"temp1", 40.0, std::nullopt, std::nullopt}}}};
  host.bat = platform::Battery{55.0, true};
  platform::ScopedHostMetricsForTesting scope(host);
  // On both platforms the temperature group stays empty even though readings are scripted, while
  // the battery is still reported.
  for (auto os : {base::Os::Windows, base::Os::MacOS}) {
    base::ScopedPlatformForTesting pretend(os);
    Json r = get_sensor_readings();
    EXPECT_EQ(r["temperatures"], Json::object());
    EXPECT_EQ(r["battery"], (Json{{"percent", 55.0}, {"plugged", true}}));
    EXPECT_EQ(r["note"], std::string("Win32") + kNote);
  }
}

// ---- S.M.A.R.T. ---------------------------------------------------------------------------

TEST(SmartScan, OnlyDeviceDashDTypeLinesCount) {
  // Only lines that start with a device followed by a separate "-d" and a type count. The
  // commented line, the indented line, "-dsat" with no space and the empty line are all skipped. A
  // type may contain '+'.
  const std::string scan =
      "/dev/sda -d sat # /dev/sda [SAT], ATA device\n"
      "/dev/nvme0 -d nvme # /dev/nvme0, NVMe device\n"
      "# /dev/sdb -d scsi commented out\n"
      "  /dev/sdc -d sat\n"
      "/dev/sdd -dsat\n"
      "/dev/csmi0,0 -d sat+csmi # weird\n"
      "\n";
  EXPECT_EQ(parse_smart_scan(scan),
            (std::vector<std::pair<std::string, std::string>>{
                {"/dev/sda", "sat"}, {"/dev/nvme0", "nvme"}, {"/dev/csmi0,0", "sat+csmi"}}));
}

TEST(SmartTool, StatusFourStillListsAndEachReportIsCut) {
  testing::ScopedFakePathProbe probe;
  probe.probe.executables = {"/usr/sbin/smartctl"};
  probe.probe.environment["PATH"] = "/usr/sbin";
  ScopedFakeRunner runner;
  // Scan exit status 4 still gives a usable scan, and both devices are read.
  runner.fake.on("--scan", {4, "/dev/sda -d sat # /dev/sda [SAT]\n/dev/sdb -d usbjmicron # b\n", ""});
  // The 7000-character report is cut to 6000.
  runner.fake.on("/dev/sda", {0, std::string(7000, 'x'), ""});
  // A failed device read keeps its exit code and an empty report. Its stderr does not replace the
  // report.
  runner.fake.on("/dev/sdb", {2, "", "open failed"});

  Json r = get_disk_smart();
  EXPECT_EQ(r["available"], true);
  ASSERT_EQ(r["disks"].size(), 2u);
  EXPECT_EQ(r["disks"][0]["device"], "/dev/sda");
  EXPECT_EQ(r["disks"][0]["type"], "sat");
  EXPECT_EQ(r["disks"][0]["exit_code"], 0);
  EXPECT_EQ(r["disks"][0]["report"].get<std::string>().size(), 6000u);
  EXPECT_EQ(r["disks"][1]["exit_code"], 2);
  EXPECT_EQ(r["disks"][1]["report"], "");

  auto calls = runner.fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The scan runs with a 20 s timeout, and each device read with 30 s, passing the scanned type
  // after -d.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/sbin/smartctl", "--scan"}));
  EXPECT_EQ(calls[0].timeout, 20);
  EXPECT_EQ(calls[2].argv,
            (std::vector<std::string>{"/usr/sbin/smartctl", "-a", "-d", "usbjmicron", "/dev/sdb"}));
  EXPECT_EQ(calls[2].timeout, 30);
}

TEST(SmartTool, FailedScanAndMissingProgram) {
  testing::ScopedFakePathProbe probe;
  ScopedFakeRunner runner;
  // With no smartctl found, the tool reports itself unavailable and runs nothing.
  EXPECT_EQ(get_disk_smart(), (Json{{"available", false},
                                    {"reason", "smartctl no encontrado (bin/smartctl.exe ni PATH)"}}));
  EXPECT_TRUE(runner.fake.calls().empty());

  probe.probe.executables = {"/usr/sbin/smartctl"};
  probe.probe.environment["PATH"] = "/usr/sbin";
  // A failed scan with empty stderr reports its stdout as scan_error ...
  runner.fake.on("--scan", {1, "only stdout", ""});
  EXPECT_EQ(get_disk_smart(), (Json{{"available", true}, {"scan_error", "only stdout"}}));
  // ... and when stderr has text, stderr is reported instead.
  runner.fake.on("--scan", {2, "stdout", "permission denied"});
  EXPECT_EQ(get_disk_smart()["scan_error"], "permission denied");
}

TEST(SmartTool, RealSmartctlOnThisMachine) {
  // Needs smartctl on this machine. The dump explains a failure.
  Json r = group_registry().get("get_disk_smart")->runner(Json::object());
  ASSERT_EQ(r["available"], true) << r.dump();
  // A virtual machine may expose no S.M.A.R.T. disk at all; whatever the scan finds is listed.
  ASSERT_TRUE(r.contains("disks") || r.contains("scan_error")) << r.dump();
  if (r.contains("disks")) {
    // Every real report obeys the 6000-character cut.
    for (const auto& d : r["disks"]) EXPECT_LE(d["report"].get<std::string>().size(), 6000u);
  }
}

}  // namespace
}  // namespace tavro_agent::tools
