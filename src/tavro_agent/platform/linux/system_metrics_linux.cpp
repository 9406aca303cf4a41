/*
 * Answers SystemMetrics on Linux by reading /proc files whole and handing their text to the
 * linux_proc parsers, turning a nullopt into runtime_error. Disk usage goes to statvfs_usage
 * instead. native_system_metrics hands out one function-local static instance.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include "tavro_agent/platform/linux/proc_parsers.h"
#include "tavro_agent/platform/posix/disk_usage_posix.h"
#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform {
namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened throws, so every metric below fails the same way.
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LinuxSystemMetrics : public SystemMetrics {
 public:
  MemoryInfo memory() override {
    auto m = linux_proc::parse_meminfo(slurp("/proc/meminfo"));
    if (!m) throw std::runtime_error("unreadable /proc/meminfo");
    return *m;
  }

  std::vector<Partition> partitions() override {
    auto types = linux_proc::physical_fstypes(slurp("/proc/filesystems"));
    return linux_proc::physical_mounts(slurp("/proc/self/mounts"), types);
  }

  DiskUsage disk_usage(const std::string& mountpoint) override {
    return posix::statvfs_usage(mountpoint);
  }

  // Samples /proc/stat twice, interval apart, on the calling thread, which is blocked for the
  // whole interval.
  double cpu_percent(std::chrono::milliseconds interval) override {
    auto a = linux_proc::parse_cpu_times(slurp("/proc/stat"));
    std::this_thread::sleep_for(interval);
    auto b = linux_proc::parse_cpu_times(slurp("/proc/stat"));
    if (!a || !b) throw std::runtime_error("unreadable /proc/stat");
    // Busy over total of the two deltas: 50 busy out of 200 jiffies gives 25 percent.
    uint64_t total = b->second - a->second;
    if (total == 0) return 0.0;
    // A busy count that went down is treated as no busy time instead of wrapping round.
    uint64_t busy = b->first >= a->first ? b->first - a->first : 0;
    return static_cast<double>(busy) * 100.0 / static_cast<double>(total);
  }

  double boot_time() override {
    auto t = linux_proc::parse_boot_time(slurp("/proc/stat"));
    if (!t) throw std::runtime_error("no btime in /proc/stat");
    return *t;
  }
};

}  // namespace

SystemMetrics* native_system_metrics() {
  static LinuxSystemMetrics m;
  return &m;
}

}  // namespace tavro_agent::platform
