#pragma once
/// The system-metrics facility behind our own interface: memory, CPU, boot time and mounted
/// partitions. Linux reads /proc and statvfs; other systems supply their own implementation.
/// Tests replace the process's facility with a stand-in (standin/fake_system_metrics.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro_agent::platform {

/// A mounted partition of a physical device (pseudo file systems are never listed).
struct Partition {
  std::string device;      ///< "/dev/sda1", "C:\\"
  std::string mountpoint;  ///< "/", "C:\\"
  std::string fstype;      ///< "ext4", "NTFS"
};

struct DiskUsage {
  uint64_t total = 0;  ///< bytes
  uint64_t used = 0;   ///< bytes
  uint64_t free = 0;   ///< bytes available to unprivileged users
  double percent = 0;  ///< used / (used + free) * 100, as df shows it
};

struct MemoryInfo {
  uint64_t total = 0;      ///< physical memory, bytes
  uint64_t available = 0;  ///< bytes available without swapping
  double percent = 0;      ///< (total - available) / total * 100
};

/// Reading a partition was refused for lack of permission.
class PermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;
  /// Throws std::runtime_error when the reading fails.
  virtual MemoryInfo memory() = 0;
  /// Mounted physical partitions in the order the system lists them.
  virtual std::vector<Partition> partitions() = 0;
  /// Space of the file system mounted at `mountpoint`: PermissionDenied when refused,
  /// std::runtime_error for other failures.
  virtual DiskUsage disk_usage(const std::string& mountpoint) = 0;
  /// Whole-system CPU use in percent over `interval` (blocks for it).
  virtual double cpu_percent(std::chrono::milliseconds interval) = 0;
  /// Seconds since the epoch when the system booted.
  virtual double boot_time() = 0;
};

/// The process's facility; nullptr where none exists for this system.
SystemMetrics* system_metrics();

class ScopedSystemMetricsForTesting {
 public:
  explicit ScopedSystemMetricsForTesting(SystemMetrics* m);
  ~ScopedSystemMetricsForTesting();
  ScopedSystemMetricsForTesting(const ScopedSystemMetricsForTesting&) = delete;
  ScopedSystemMetricsForTesting& operator=(const ScopedSystemMetricsForTesting&) = delete;

 private:
  SystemMetrics* previous_;
  bool was_overridden_ = false;
};

}  // namespace tavro_agent::platform
