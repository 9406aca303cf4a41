#pragma once
/// The system information tools: inventory, processes, sensors, disks and a quick antivirus
/// scan. Read-only; trouble is reported in members of their own, not as `success`.

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

/// Hardware and operating-system inventory (blocks 0.5 s for the CPU sample).
base::Json get_system_inventory();

/// The group "system", in catalogue order: get_system_inventory, get_disk_smart,
/// get_sensor_readings, list_processes, get_disk_usage_top, clamav_quick_scan.
ToolGroup system_group();

}  // namespace tavro_agent::tools
