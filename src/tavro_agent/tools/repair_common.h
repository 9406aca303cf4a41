#pragma once
/// What the three repair sets (win, mac, linux) share: the service-name rule, the size unit,
/// the cleanup walk, output cuts, the folders the cleanups start from, and the cache and
/// trash algorithms of macOS and Linux, which differ only in a few switches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools::repair {

namespace fs = std::filesystem;
using base::Json;

/// The service-name rule: trimmed, non-empty, only ASCII letters, digits, '.', '_', '@', '-'.
/// Returns the trimmed name, or nothing when refused.
std::optional<std::string> safe_service_name(const std::string& name);

/// Bytes as megabytes rounded to one decimal (ties to even, as Python's round does).
double freed_mb(uintmax_t bytes);

/// The last `n` characters of the standard output, or of the error output when the
/// standard output is empty.
std::string out_or_err_tail(const util::CommandResult& r, size_t n);

/// The cleanup walk: every entry below `root` at any depth, in the order the file system
/// lists them, pre-order. Never descends into a symbolic link to a folder and skips folders
/// it cannot read without a word. `visit` gets the entry's path and its own (not followed)
/// status; returning false stops the walk.
void cleanup_walk(const fs::path& root,
                  const std::function<bool(const fs::path&, fs::file_status)>& visit);

/// The size of a regular file, following a link to one; nothing for anything else or when
/// it cannot be read.
std::optional<uintmax_t> regular_file_size(const fs::path& path);

/// Sum of the sizes of the regular files below `root` (cleanup walk).
uintmax_t regular_files_bytes(const fs::path& root);

/// The error text of an entry: "{path}: {message}".
std::string entry_error(const fs::path& path, const std::error_code& ec);

/// Where the cleanups start. One place, so that tests can point every cleanup at a
/// temporary folder: nothing else in the repair sets names a real folder to sweep.
struct CleanupRoots {
  fs::path home;                          ///< the user's home folder
  fs::path tmp;                           ///< "/tmp"
  std::optional<fs::path> temp_env;       ///< Windows: the TEMP variable, when set
  fs::path windows_temp;                  ///< "C:\Windows\Temp"
  std::optional<fs::path> local_appdata;  ///< Windows: LOCALAPPDATA, when set
  std::optional<fs::path> appdata;        ///< Windows: APPDATA, when set
  fs::path mac_diagnostic_reports;        ///< "/Library/Logs/DiagnosticReports"
  fs::path mac_asl;                       ///< "/private/var/log/asl"
};

/// The real folders of this process (environment read at each call), or the test override.
CleanupRoots cleanup_roots();

class ScopedCleanupRootsForTesting {
 public:
  explicit ScopedCleanupRootsForTesting(CleanupRoots roots);
  ~ScopedCleanupRootsForTesting();
  ScopedCleanupRootsForTesting(const ScopedCleanupRootsForTesting&) = delete;
  ScopedCleanupRootsForTesting& operator=(const ScopedCleanupRootsForTesting&) = delete;

 private:
  std::optional<CleanupRoots> previous_;
};

/// The agent's numeric user id (real, as launchctl domains use it); nothing on Windows.
std::optional<unsigned> current_uid();
/// The owner of an entry itself (links not followed); nothing where there are no user ids
/// or when it cannot be read.
std::optional<unsigned> entry_owner(const fs::path& path);

// ---- macOS and Linux: the shared algorithms ----------------------------------------------

/// How the two POSIX sets differ in the shared algorithms.
struct PosixFlavour {
  /// Linux deletes every symbolic link it meets (to a folder, dangling); macOS only links to
  /// regular files.
  bool delete_any_link = false;
};

/// clear_temp_files on macOS and Linux: the user's own files under each existing root.
Json clear_own_temp_files(const std::vector<fs::path>& roots, PosixFlavour flavour);

/// empty_recycle_bin on macOS and Linux: the entries directly inside each of `folders` (all
/// inside `trash`); "Sin papelera" when `trash` does not exist.
Json empty_trash(const fs::path& trash, const std::vector<fs::path>& folders, PosixFlavour flavour);

/// A browser and its cache folders.
struct BrowserFolders {
  std::string browser;
  std::vector<fs::path> folders;
};

/// clear_browser_cache on macOS and Linux over the platform's browser table.
Json clear_browser_folders(const std::optional<std::string>& browser,
                           const std::vector<BrowserFolders>& table, PosixFlavour flavour);

/// The twelve functions of one platform's set.
struct RepairSet {
  Json (*clear_temp_files)();
  Json (*restart_service)(std::string service_name);
  Json (*set_startup_item_disabled)(std::string name);
  Json (*run_sfc_scannow)();
  Json (*run_dism_restorehealth)();
  Json (*flush_dns)();
  Json (*disable_hibernation)();
  Json (*empty_recycle_bin)();
  Json (*run_disk_cleanup)();
  Json (*set_pagefile_size)(bool automatic, std::optional<int64_t> initial_mb,
                            std::optional<int64_t> maximum_mb);
  Json (*disable_service)(std::string service_name);
  Json (*clear_browser_cache)(std::optional<std::string> browser);
};

/// The registry rows of a set: names, flags, descriptions and parameters are the same on
/// every platform.
std::vector<ToolRow> repair_rows(const RepairSet& set);

/// The repair group: the twelve tools of the running platform's set.
ToolGroup repair_group();

}  // namespace tavro_agent::tools::repair
