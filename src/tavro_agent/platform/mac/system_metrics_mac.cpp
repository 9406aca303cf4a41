// The system-metrics facility on macOS: sysctl, the Mach host statistics and getfsstat.
#include <mach/mach.h>
#include <mach/mach_host.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavro_agent/platform/posix/disk_usage_posix.h"
#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform {
namespace {

// Owns the send right that mach_host_self() hands out.
class HostPort {
 public:
  // mach_host_self hands out a send right on each call. The destructor gives it back, so repeated
  // sampling doesn't pile up rights.
  HostPort() : port_(mach_host_self()) {}
  ~HostPort() { mach_port_deallocate(mach_task_self(), port_); }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  host_t get() const { return port_; }

 private:
  host_t port_;
};

// Returns cumulative ticks over all processors as (busy, total). Busy is user + system + nice, and
// total adds idle.
std::pair<uint64_t, uint64_t> cpu_ticks() {
  HostPort host;
  host_cpu_load_info_data_t load{};
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  if (host_statistics(host.get(), HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&load),
                      &count) != KERN_SUCCESS)
    throw std::runtime_error("host_statistics(HOST_CPU_LOAD_INFO) failed");
  uint64_t busy = static_cast<uint64_t>(load.cpu_ticks[CPU_STATE_USER]) +
                  load.cpu_ticks[CPU_STATE_SYSTEM] + load.cpu_ticks[CPU_STATE_NICE];
  return {busy, busy + load.cpu_ticks[CPU_STATE_IDLE]};
}

class MacSystemMetrics : public SystemMetrics {
 public:
  MemoryInfo memory() override {
    uint64_t total = 0;
    size_t len = sizeof total;
    if (sysctlbyname("hw.memsize", &total, &len, nullptr, 0) != 0 || total == 0)
      throw std::runtime_error("sysctl hw.memsize failed");
    HostPort host;
    vm_statistics64_data_t vm{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(host.get(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                          &count) != KERN_SUCCESS)
      throw std::runtime_error("host_statistics64(HOST_VM_INFO64) failed");
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    MemoryInfo m;
    m.total = total;
    // Free plus inactive pages count as available, capped at total. With 16 GiB total and 1048576
    // such pages of 4096 bytes, available is 4 GiB and percent is 75.
    m.available = std::min<uint64_t>(total, (static_cast<uint64_t>(vm.free_count) + vm.inactive_count) * page);
    m.percent = static_cast<double>(m.total - m.available) * 100.0 / static_cast<double>(m.total);
    return m;
  }

  std::vector<Partition> partitions() override {
    // The count comes first, and 4 spare entries cover mounts added before the second call.
    // MNT_NOWAIT takes the kernel's cached figures without waiting on each file system.
    int n = getfsstat(nullptr, 0, MNT_NOWAIT);
    if (n < 0) throw std::runtime_error("getfsstat failed");
    std::vector<struct statfs> buf(static_cast<size_t>(n) + 4);
    n = getfsstat(buf.data(), static_cast<int>(buf.size() * sizeof(struct statfs)), MNT_NOWAIT);
    if (n < 0) throw std::runtime_error("getfsstat failed");
    std::vector<Partition> out;
    for (int i = 0; i < n; ++i) {
      std::string device = buf[i].f_mntfromname;
      // Physical devices only: devfs, autofs and the like have no /dev node.
      if (device.rfind("/dev/", 0) != 0 || access(device.c_str(), F_OK) != 0) continue;
      out.push_back(Partition{device, buf[i].f_mntonname, buf[i].f_fstypename});
    }
    return out;
  }

  DiskUsage disk_usage(const std::string& mountpoint) override {
    return posix::statvfs_usage(mountpoint);
  }

  // Blocks for interval between two samples and returns busy ticks as a share of all ticks: 30 of
  // 200 gives 15.0. When no ticks passed, it returns 0 instead of dividing by zero.
  double cpu_percent(std::chrono::milliseconds interval) override {
    auto a = cpu_ticks();
    std::this_thread::sleep_for(interval);
    auto b = cpu_ticks();
    uint64_t total = b.second - a.second;
    if (total == 0) return 0.0;
    return static_cast<double>(b.first - a.first) * 100.0 / static_cast<double>(total);
  }

  // Seconds since the epoch with the microseconds as a fraction: tv_sec 100 and tv_usec 250000
  // give 100.25.
  double boot_time() override {
    struct timeval tv {};
    size_t len = sizeof tv;
    int mib[2] = {CTL_KERN, KERN_BOOTTIME};
    if (sysctl(mib, 2, &tv, &len, nullptr, 0) != 0) throw std::runtime_error("sysctl kern.boottime failed");
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  }
};

}  // namespace

// One static instance, shared by every caller until exit.
SystemMetrics* native_system_metrics() {
  static MacSystemMetrics m;
  return &m;
}

}  // namespace tavro_agent::platform
