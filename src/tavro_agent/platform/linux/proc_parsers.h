#pragma once
/// Pure parsers of the /proc files behind the Linux system-metrics facility.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform::linux_proc {

/// File systems backed by a device: the /proc/filesystems lines without "nodev" (plus zfs).
std::set<std::string> physical_fstypes(std::string_view proc_filesystems);

/// Entries of /proc/self/mounts (octal escapes such as \040 decoded) whose device is set and
/// whose type is one of `fstypes`, in listing order.
std::vector<Partition> physical_mounts(std::string_view proc_mounts,
                                       const std::set<std::string>& fstypes);

/// MemTotal and MemAvailable of /proc/meminfo, in bytes.
std::optional<MemoryInfo> parse_meminfo(std::string_view meminfo);

/// (busy, total) jiffies of the "cpu" line of /proc/stat.
std::optional<std::pair<uint64_t, uint64_t>> parse_cpu_times(std::string_view proc_stat);

/// "btime" of /proc/stat.
std::optional<double> parse_boot_time(std::string_view proc_stat);

}  // namespace tavro_agent::platform::linux_proc
