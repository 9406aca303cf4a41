#pragma once
/// list_processes: the busiest processes, with the CPU share each used since the agent last
/// listed it (0.0 the first time; no sampling interval is waited for).

#include <cstdint>
#include <string>

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools {

/// {sorted_by, processes[{pid, name, user, cpu_percent, memory_mb}]}: sorted by memory_mb
/// when `sort_by` is "memory", else by cpu_percent (stable); `limit` clamped to 1..50.
base::Json list_processes(std::string sort_by, int64_t limit);

}  // namespace tavro_agent::tools
