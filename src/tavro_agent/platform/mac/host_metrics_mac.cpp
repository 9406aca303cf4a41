// Processor counts, the process table and the battery on macOS: libproc for the walk (task
// times converted from Mach time units), sysctl for the core counts, IOKit's power sources
// for the battery. macOS offers no temperature or fan readings without private interfaces,
// so those groups stay empty.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/ps/IOPSKeys.h>
#include <IOKit/ps/IOPowerSources.h>
#include <libproc.h>
#include <mach/mach_time.h>
#include <pwd.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "tavro_agent/platform/host_metrics.h"

namespace tavro_agent::platform {
namespace {

// Owns one reference from a CoreFoundation Copy call and releases it when the scope ends. A null
// reference is allowed and skipped, so a failed copy needs no separate path; copying is deleted so
// the release happens once.
template <typename T>
struct CfRef {
  T ref;
  explicit CfRef(T r) : ref(r) {}
  ~CfRef() {
    if (ref) CFRelease(ref);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
};

// Reads an int-sized sysctl by name. A failed call, or a value of zero or less, gives none, so a
// count is never reported as 0.
std::optional<int> sysctl_int(const char* name) {
  int v = 0;
  size_t len = sizeof v;
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0 || v <= 0) return std::nullopt;
  return v;
}

// Gives none when the key is absent, holds something other than a CFNumber, or the conversion to
// double reports failure.
std::optional<double> cf_number(CFDictionaryRef d, CFStringRef key) {
  auto v = static_cast<CFNumberRef>(CFDictionaryGetValue(d, key));
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID()) return std::nullopt;
  double out = 0;
  if (!CFNumberGetValue(v, kCFNumberDoubleType, &out)) return std::nullopt;
  return out;
}

class MacHostMetrics : public HostMetrics {
 public:
  // Mach time units convert to nanoseconds by numer/denom; for example, numer 125 and denom 3 give
  // about 41.67 ns per unit. When the call fails or denom is zero, the default of 1.0 stays.
  MacHostMetrics() {
    mach_timebase_info_data_t tb{};
    if (mach_timebase_info(&tb) == KERN_SUCCESS && tb.denom) {
      ns_per_tick_ = static_cast<double>(tb.numer) / tb.denom;
    }
  }

  std::string sensors_facility() const override { return "IOKit"; }

  CpuCounts cpu_counts() override {
    return CpuCounts{sysctl_int("hw.physicalcpu"), sysctl_int("hw.logicalcpu")};
  }

  std::vector<ProcessSample> processes() override {
    // The first call, with no buffer, gives the count. The buffer gets 64 spare slots so that
    // processes started before the second call still fit.
    int n = proc_listallpids(nullptr, 0);
    if (n <= 0) throw std::runtime_error("proc_listallpids failed");
    std::vector<pid_t> pids(static_cast<size_t>(n) + 64);
    n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (n <= 0) throw std::runtime_error("proc_listallpids failed");
    std::unordered_map<uid_t, std::string> users;
    std::vector<ProcessSample> out;
    for (int i = 0; i < n; ++i) {
      // A pid whose full task info can't be read (it ended, or access is refused) is left out
      // rather than failing the walk.
      proc_taskallinfo info{};
      if (proc_pidinfo(pids[i], PROC_PIDTASKALLINFO, 0, &info, sizeof info) !=
          static_cast<int>(sizeof info)) {
        continue;  // vanished or refused
      }
      ProcessSample p;
      p.pid = pids[i];
      // Takes pbi_name, falling back to pbi_comm when pbi_name is empty.
      p.name = info.pbsd.pbi_name[0] ? info.pbsd.pbi_name : info.pbsd.pbi_comm;
      // The task times are Mach time units, so they go through ns_per_tick_ and then divide by
      // 1e9. For example, 3e9 units at 1.0 ns each give 3 s.
      p.cpu_seconds = static_cast<double>(info.ptinfo.pti_total_user + info.ptinfo.pti_total_system) *
                      ns_per_tick_ / 1e9;
      p.rss_bytes = info.ptinfo.pti_resident_size;
      // Start time in microseconds: 12 s and 500 us give 12000500.
      p.start_ticks = info.pbsd.pbi_start_tvsec * 1000000ull + info.pbsd.pbi_start_tvusec;
      // The uid cache lives for one walk only, so each uid costs one passwd lookup per call.
      p.user = user_name(info.pbsd.pbi_uid, users);
      out.push_back(std::move(p));
    }
    return out;
  }

  SensorGroups<TemperatureReading> temperatures() override { return {}; }
  SensorGroups<FanReading> fans() override { return {}; }

  std::optional<Battery> battery() override {
    // Both the power-source snapshot and the list copied from it are released on every return
    // path, including the throw.
    CfRef<CFTypeRef> info(IOPSCopyPowerSourcesInfo());
    if (!info.ref) return std::nullopt;
    CfRef<CFArrayRef> list(IOPSCopyPowerSourcesList(info.ref));
    if (!list.ref) return std::nullopt;
    // Only the first source whose type is the internal battery counts. With no such source the
    // result is none, not an error.
    for (CFIndex i = 0; i < CFArrayGetCount(list.ref); ++i) {
      auto desc = IOPSGetPowerSourceDescription(info.ref, CFArrayGetValueAtIndex(list.ref, i));
      if (!desc) continue;
      auto type = static_cast<CFStringRef>(CFDictionaryGetValue(desc, CFSTR(kIOPSTypeKey)));
      if (!type || CFStringCompare(type, CFSTR(kIOPSInternalBatteryType), 0) != kCFCompareEqualTo)
        continue;
      auto current = cf_number(desc, CFSTR(kIOPSCurrentCapacityKey));
      auto max = cf_number(desc, CFSTR(kIOPSMaxCapacityKey));
      // A missing capacity or a max of zero or less throws rather than dividing by it.
      if (!current || !max || *max <= 0) throw std::runtime_error("battery capacity unreadable");
      Battery b;
      // For example, current 45 and max 60 give 75.0.
      b.percent = 100.0 * *current / *max;
      auto state = static_cast<CFStringRef>(CFDictionaryGetValue(desc, CFSTR(kIOPSPowerSourceStateKey)));
      // Without a state key, plugged keeps Battery's default. It is true only for the AC power
      // value.
      if (state) {
        b.plugged = CFStringCompare(state, CFSTR(kIOPSACPowerValue), 0) == kCFCompareEqualTo;
      }
      return b;
    }
    return std::nullopt;
  }

 private:
  double ns_per_tick_ = 1.0;

  // On a cache miss, getpwuid_r runs with a 4096-byte buffer. A failed lookup or a uid with no
  // entry falls back to the uid's digits, and that fallback is cached too.
  static std::string user_name(uid_t uid, std::unordered_map<uid_t, std::string>& cache) {
    auto it = cache.find(uid);
    if (it != cache.end()) return it->second;
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    std::string name = (getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result)
                           ? std::string(result->pw_name)
                           : std::to_string(uid);
    cache.emplace(uid, name);
    return name;
  }
};

}  // namespace

// One function-local instance, built on the first call and shared by every caller until exit.
HostMetrics& native_host_metrics() {
  static MacHostMetrics metrics;
  return metrics;
}

}  // namespace tavro_agent::platform
