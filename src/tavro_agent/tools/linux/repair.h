#pragma once
/// The Linux repair set: systemctl, debsums or rpm, resolvectl, the package tools; root rights
/// only as root or through password-less sudo (run_sudo_linux); the cleanups with the
/// agent's own rights.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::linux {

using base::Json;

Json clear_temp_files();
Json restart_service(std::string service_name);
Json set_startup_item_disabled(std::string name);
Json run_sfc_scannow();
Json run_dism_restorehealth();
Json flush_dns();
Json disable_hibernation();
Json empty_recycle_bin();
Json run_disk_cleanup();
Json set_pagefile_size(bool automatic, std::optional<int64_t> initial_mb,
                       std::optional<int64_t> maximum_mb);
Json disable_service(std::string service_name);
Json clear_browser_cache(std::optional<std::string> browser);

/// The twelve rows, in catalogue order.
std::vector<ToolRow> repair_rows();

}  // namespace tavro_agent::tools::linux
