/*
 * Builds the get_system_inventory reply from platform::system_metrics(), platform::host_info() and
 * processor_name(), and declares the "system" tool group. The inventory throws when the platform
 * has no system metrics and skips partitions it may not read. It asks cpu_percent for a 500 ms
 * sample before assembling sizes in gigabytes and percentages rounded to one decimal.
 */
#include "tavro_agent/tools/system.h"

#include <chrono>
#include <stdexcept>

#include "tavro_agent/inventory.h"
#include "tavro_agent/platform/host_info.h"
#include "tavro_agent/platform/host_metrics.h"
#include "tavro_agent/platform/system_metrics.h"
#include "tavro_agent/tools/antivirus.h"
#include "tavro_agent/tools/disk.h"
#include "tavro_agent/tools/processes.h"
#include "tavro_agent/tools/sensors.h"
#include "tavro_agent/tools/system_units.h"

namespace tavro_agent::tools {

using base::Json;

Json get_system_inventory() {
  platform::SystemMetrics* metrics = platform::system_metrics();
  if (!metrics) throw std::runtime_error("system metrics not available on this platform");
  platform::HostInfo host = platform::host_info();
  const std::string cpu = processor_name();

  platform::MemoryInfo mem = metrics->memory();
  Json disks = Json::array();
  for (const auto& p : metrics->partitions()) {
    platform::DiskUsage u;
    // Only PermissionDenied is caught; any other error from disk_usage leaves the function.
    try {
      u = metrics->disk_usage(p.mountpoint);
    } catch (const platform::PermissionDenied&) {
      continue;  // a partition we may not read is left out
    }
    Json d = Json::object();
    d["device"] = p.device;
    d["mountpoint"] = p.mountpoint;
    d["fstype"] = p.fstype;
    d["total_gb"] = to_gb(u.total);
    d["used_gb"] = to_gb(u.used);
    d["free_gb"] = to_gb(u.free);
    d["percent"] = round_to(u.percent, 1);
    disks.push_back(std::move(d));
  }
  const double cpu_pct = metrics->cpu_percent(std::chrono::milliseconds(500));
  platform::CpuCounts counts = platform::host_metrics().cpu_counts();

  // Core counts the platform cannot determine become null rather than 0.
  auto count = [](const std::optional<int>& n) { return n ? Json(*n) : Json(nullptr); };
  Json out = Json::object();
  out["hostname"] = host.host_name;
  out["os"] = host.system + " " + host.release;
  out["os_version"] = host.version;
  out["cpu"] = cpu;
  out["cpu_cores_physical"] = count(counts.physical);
  out["cpu_cores_logical"] = count(counts.logical);
  out["cpu_percent"] = round_to(cpu_pct, 1);
  out["ram_total_gb"] = to_gb(mem.total);
  // Used RAM is total minus available, floored at 0, so a reading with available above total gives
  // 0 instead of an underflowed value.
  out["ram_used_gb"] = to_gb(mem.total > mem.available ? mem.total - mem.available : 0);
  out["ram_percent"] = round_to(mem.percent, 1);
  out["disks"] = std::move(disks);
  return out;
}

ToolGroup system_group() {
  return ToolGroup{
      "system", [](base::Os) {
        return std::vector<ToolRow>{
            tool_row("get_system_inventory", false, "Inventario hardware/software",
                     &get_system_inventory, {}),
            tool_row("get_disk_smart", false, "Datos S.M.A.R.T. de los discos", &get_disk_smart,
                     {}),
            tool_row("get_sensor_readings", false, "Sensores de temperatura/ventiladores",
                     &get_sensor_readings, {}),
            tool_row("list_processes", false, "Listar procesos", &list_processes,
                     {optional("sort_by", "cpu"), optional("limit", 15)}),
            tool_row("get_disk_usage_top", false, "Carpetas/ficheros mas grandes",
                     &get_disk_usage_top, {optional("path", "C:\\"), optional("limit", 20)}),
            tool_row("clamav_quick_scan", false, "Escaneo rapido ClamAV", &clamav_quick_scan,
                     {}),
        };
      }};
}

}  // namespace tavro_agent::tools
