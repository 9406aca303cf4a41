#pragma once
/// The inventory record that registering a machine sends.

#include <string>

#include "tavro_agent/base/json.h"

namespace tavro_agent {

/// {machine_id, hostname, os, cpu, ram_gb, disks[{device, fstype, total_gb, free_gb}]} in
/// that order. Partitions refused for lack of permission are left out; any other failure to
/// read a partition throws. Uses the process's system-metrics facility (platform/).
base::Json collect_inventory(const std::string& machine_id);

/// The processor name: the platform's description, else the architecture, else "unknown";
/// on Windows the first Win32_Processor Name (trimmed) when WMI answers; on macOS the
/// trimmed output of "sysctl -n machdep.cpu.brand_string" when it exits 0 and is not empty.
std::string processor_name();

}  // namespace tavro_agent
