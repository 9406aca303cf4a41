#pragma once
/// Disk tools: S.M.A.R.T. reports through smartctl, and the largest folders and files under
/// a path with a soft time budget per top-level folder.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools {

/// {available, reason | scan_error | disks[{device, type, exit_code, report}]}.
base::Json get_disk_smart();

/// (device, type) of each `smartctl --scan` line that reads "DEVICE -d TYPE ...".
std::vector<std::pair<std::string, std::string>> parse_smart_scan(const std::string& output);

/// {path, top_folders, top_files} (each at most `limit` of {path, size_mb}), or {error}.
base::Json get_disk_usage_top(std::string path, int64_t limit);

struct FolderWalkOptions {
  /// A folder's walk stops once this much time has passed since it began (checked after
  /// each subfolder's files are added, so the cap is soft).
  double budget_seconds = 4.0;
  /// Seconds on a monotonic clock; the default is the steady clock.
  std::function<double()> clock;
  /// Worker threads; 0 picks one per processor (at least 2).
  unsigned threads = 0;
};

/// Total bytes of the regular files under each folder (links not followed, unreadable
/// folders and files skipped), each folder with its own budget.
std::vector<uint64_t> folder_sizes(const std::vector<std::string>& folders,
                                   const FolderWalkOptions& options = {});

/// One directory, read once: the sizes of its regular files added to `files_bytes`, its
/// subdirectories (not links) appended to `subdirs`. False when it cannot be read.
/// Defined per OS (disk_walk_posix.cpp, disk_walk_win.cpp).
bool read_folder(const std::string& dir, uint64_t& files_bytes, std::vector<std::string>& subdirs);

}  // namespace tavro_agent::tools
