#pragma once
// Every cleanup of these tests runs inside a temporary folder: the roots (home, /tmp, the
// Windows folders, the macOS system log folders) all point into it, so a test running as
// root never sweeps the real /tmp or home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tavro_agent/tools/repair_common.h"

namespace tavro_agent::testing {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;

struct TempRoots {
  TempDir dir;
  tools::repair::CleanupRoots roots;
  std::optional<tools::repair::ScopedCleanupRootsForTesting> scope;

  TempRoots() {
    roots.home = dir / "home";
    roots.tmp = dir / "tmp";
    roots.temp_env = dir / "wintemp";
    roots.windows_temp = dir / "windows_temp";
    roots.local_appdata = dir / "local";
    roots.appdata = dir / "roaming";
    roots.mac_diagnostic_reports = dir / "diagnostic_reports";
    roots.mac_asl = dir / "asl";
    fs::create_directories(roots.home);
    fs::create_directories(roots.tmp);
    scope.emplace(roots);
  }
  const fs::path& home() const { return roots.home; }
  const fs::path& tmp() const { return roots.tmp; }
};

/// A file of `size` bytes, its folders created.
inline fs::path make_file(const fs::path& p, size_t size = 1) {
  fs::create_directories(p.parent_path());
  write_bytes(p, std::string(size, 'x'));
  return p;
}

/// Hands the entry (not a link's target) to the user "nobody"; needs root.
inline void give_to_nobody(const fs::path& p) {
  ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
}

inline bool is_root() { return ::geteuid() == 0; }

/// Keeps extra descriptors open so /proc/self/fdinfo lists at least `n` undeletable files.
struct OpenDescriptors {
  std::vector<int> fds;
  explicit OpenDescriptors(int n) {
    for (int i = 0; i < n; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  ~OpenDescriptors() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace tavro_agent::testing
