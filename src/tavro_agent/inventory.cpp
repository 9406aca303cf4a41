/*
 * Builds the machine's inventory record for registration and reports the processor name used in
 * it. collect_inventory takes host facts from host_info, the processor from processor_name, and
 * memory and partition sizes from the process's system-metrics facility, then gathers them into
 * one JSON object. processor_name starts from the platform description and replaces it with a more
 * specific name from WMI on Windows or sysctl on macOS when those answer. Sizes are reported in
 * GiB, rounded to two decimals.
 */
#include "tavro_agent/inventory.h"

#include <cmath>
#include <stdexcept>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/host_info.h"
#include "tavro_agent/platform/system_metrics.h"
#include "tavro_agent/platform/wmi.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent {

using base::Json;

namespace {

// Divides by 2^30 and rounds to two decimals: 1610612736 bytes gives 1.5, and 1000000000 bytes
// gives 0.9313… which rounds to 0.93.
double gib_2(uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 100.0) / 100.0;
}

}  // namespace

std::string processor_name() {
  platform::HostInfo host = platform::host_info();
  std::string name = host.processor;
  if (name.empty()) name = host.machine;
  if (name.empty()) name = "unknown";

  if (base::is_win()) {
    try {
      // Only the first row is read; any further Win32_Processor rows are ignored, and a row
      // without a string Name keeps the earlier name.
      auto rows = platform::system_wmi().query("root\\cimv2", "SELECT Name FROM Win32_Processor");
      if (!rows.empty() && rows.front().is_object() && rows.front().contains("Name") &&
          rows.front()["Name"].is_string())
        name = base::trim(rows.front()["Name"].get<std::string>());
    } catch (const std::exception&) {
      // WMI unreachable: keep the platform's description.
    }
  } else if (base::is_mac()) {
    auto r = tools::util::run_cmd({"sysctl", "-n", "machdep.cpu.brand_string"}, 5);
    std::string out = base::trim(r.out);
    // A non-zero exit or empty output keeps the name taken from host_info.
    if (r.code == 0 && !out.empty()) name = out;
  }
  return name;
}

Json collect_inventory(const std::string& machine_id) {
  platform::SystemMetrics* metrics = platform::system_metrics();
  // Throws instead of returning a partial record, unlike MetricsReporter::collect_metrics, which
  // returns an empty object in the same case.
  if (!metrics) throw std::runtime_error("system metrics not available on this platform");
  platform::HostInfo host = platform::host_info();

  Json inv = Json::object();
  inv["machine_id"] = machine_id;
  inv["hostname"] = host.host_name;
  // System "Linux", release "6.1" and version "#1 SMP" give "Linux 6.1 (#1 SMP)"; empty parts
  // still leave the spaces and the parentheses.
  inv["os"] = host.system + " " + host.release + " (" + host.version + ")";
  inv["cpu"] = processor_name();
  inv["ram_gb"] = gib_2(metrics->memory().total);
  Json disks = Json::array();
  for (const auto& p : metrics->partitions()) {
    platform::DiskUsage u;
    try {
      u = metrics->disk_usage(p.mountpoint);
    } catch (const platform::PermissionDenied&) {
      continue;  // a partition we may not read is left out; other failures are real errors
    }
    Json d = Json::object();
    d["device"] = p.device;
    d["fstype"] = p.fstype;
    d["total_gb"] = gib_2(u.total);
    d["free_gb"] = gib_2(u.free);
    disks.push_back(std::move(d));
  }
  inv["disks"] = std::move(disks);
  return inv;
}

}  // namespace tavro_agent
