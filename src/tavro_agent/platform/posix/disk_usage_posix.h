#pragma once
// statvfs-based partition space, shared by the Linux and macOS facilities.

#include <string>

#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform::posix {

/// PermissionDenied for EACCES/EPERM, std::runtime_error for other failures.
DiskUsage statvfs_usage(const std::string& mountpoint);

}  // namespace tavro_agent::platform::posix
