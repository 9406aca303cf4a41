#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavro_agent/platform/linux/proc_parsers.h"
#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform {
namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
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
    struct statvfs st {};
    if (statvfs(mountpoint.c_str(), &st) != 0) {
      int e = errno;
      std::string text = mountpoint + ": " + std::strerror(e);
      if (e == EACCES || e == EPERM) throw PermissionDenied(text);
      throw std::runtime_error(text);
    }
    DiskUsage u;
    uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
    u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
    u.free = static_cast<uint64_t>(st.f_bavail) * frsize;
    u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * frsize;
    uint64_t denom = u.used + u.free;
    u.percent = denom ? static_cast<double>(u.used) * 100.0 / static_cast<double>(denom) : 0.0;
    return u;
  }

  double cpu_percent(std::chrono::milliseconds interval) override {
    auto a = linux_proc::parse_cpu_times(slurp("/proc/stat"));
    std::this_thread::sleep_for(interval);
    auto b = linux_proc::parse_cpu_times(slurp("/proc/stat"));
    if (!a || !b) throw std::runtime_error("unreadable /proc/stat");
    uint64_t total = b->second - a->second;
    if (total == 0) return 0.0;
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
