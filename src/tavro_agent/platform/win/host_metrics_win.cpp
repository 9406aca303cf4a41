// Processor counts, the process table and the battery on Windows: the Toolhelp snapshot for
// the walk, process times and memory counters for each process it may open, the token's
// account for its owner, GetSystemPowerStatus for the battery. Windows offers no temperature
// or fan readings to ordinary programs, so those groups stay empty.
#include <windows.h>
// After windows.h:
#include <psapi.h>
#include <tlhelp32.h>

#include <memory>
#include <string>
#include <vector>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/host_metrics.h"

namespace tavro_agent::platform {
namespace {

// Closes a handle unless it is null or INVALID_HANDLE_VALUE, so a single smart pointer fits both
// OpenProcess, which returns null on failure, and CreateToolhelp32Snapshot, which returns
// INVALID_HANDLE_VALUE.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  // The first call asks for the size including the terminator, so n of 1 means an empty result.
  // The string is sized n - 1, and the second call's terminator lands in the string's trailing
  // null slot.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

double filetime_seconds(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // For example, a count of 25,000,000 becomes 2.5 seconds.
  return static_cast<double>(u.QuadPart) / 1e7;  // 100 ns units
}

// "DOMAIN\user" of the process's token; empty when it cannot be read.
std::string owner_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD len = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &len);
  if (len == 0) return {};
  std::vector<unsigned char> buf(len);
  if (!::GetTokenInformation(raw, TokenUser, buf.data(), len, &len)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, user->User.Sid, name, &name_len, domain, &domain_len, &use))
    return {};
  std::string d = narrow(domain), n = narrow(name);
  // Accounts without a domain name are given bare.
  return d.empty() ? n : d + "\\" + n;
}

class WindowsHostMetrics : public HostMetrics {
 public:
  std::string sensors_facility() const override { return "Win32"; }

  CpuCounts cpu_counts() override {
    CpuCounts c;
    // ALL_PROCESSOR_GROUPS counts the logical processors in every group, not just the caller's; a
    // result of 0 leaves the CpuCounts default.
    DWORD logical = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (logical > 0) c.logical = static_cast<int>(logical);
    DWORD len = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &len);
    if (len > 0) {
      std::vector<unsigned char> buf(len);
      auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
      if (::GetLogicalProcessorInformationEx(RelationProcessorCore, info, &len)) {
        int cores = 0;
        // The records vary in length, so the walk advances by each record's Size; each
        // RelationProcessorCore record is one physical core.
        for (DWORD off = 0; off < len;) {
          auto* e = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
          if (e->Relationship == RelationProcessorCore) ++cores;
          off += e->Size;
        }
        if (cores > 0) c.physical = cores;
      }
    }
    return c;
  }

  std::vector<ProcessSample> processes() override {
    std::vector<ProcessSample> out;
    Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // Both checks are needed, because a failed snapshot is INVALID_HANDLE_VALUE, which is not
    // null.
    if (!snap || snap.get() == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("CreateToolhelp32Snapshot failed: " +
                               std::to_string(::GetLastError()));
    }
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    // Process32NextW returns FALSE after the last entry, which ends the loop.
    for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
      ProcessSample p;
      p.pid = e.th32ProcessID;
      p.name = narrow(e.szExeFile);
      // PROCESS_QUERY_LIMITED_INFORMATION is the least access that these reads need, so more
      // processes can be opened than with full query rights.
      Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
      if (h) {
        FILETIME created, exited, kernel, user;
        if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
          p.cpu_seconds = filetime_seconds(kernel) + filetime_seconds(user);
          ULARGE_INTEGER c;
          c.LowPart = created.dwLowDateTime;
          c.HighPart = created.dwHighDateTime;
          // The creation time is kept raw, in 100 ns units, so a pid reused by a later process
          // gets a different start_ticks.
          p.start_ticks = c.QuadPart;
        }
        PROCESS_MEMORY_COUNTERS pmc{};
        pmc.cb = sizeof pmc;
        // WorkingSetSize is the process's resident memory in bytes.
        if (::GetProcessMemoryInfo(h.get(), &pmc, sizeof pmc)) p.rss_bytes = pmc.WorkingSetSize;
        p.user = owner_of(h.get());
      }
      // Processes we may not open (system, other sessions) are still listed by name.
      out.push_back(std::move(p));
    }
    return out;
  }

  // There are no readings to return here, so both groups are empty.
  SensorGroups<TemperatureReading> temperatures() override { return {}; }
  SensorGroups<FanReading> fans() override { return {}; }

  std::optional<Battery> battery() override {
    SYSTEM_POWER_STATUS s{};
    if (!::GetSystemPowerStatus(&s)) {
      throw std::runtime_error("GetSystemPowerStatus failed: " + std::to_string(::GetLastError()));
    }
    // 128: no system battery; 255: status unknown.
    if (s.BatteryFlag == 128 || s.BatteryFlag == 255 || s.BatteryLifePercent == 255) {
      return std::nullopt;
    }
    Battery b;
    // BatteryLifePercent runs from 0 to 100 here. An ACLineStatus of 255 (unknown) leaves plugged
    // at the Battery default.
    b.percent = s.BatteryLifePercent;
    if (s.ACLineStatus == 0) b.plugged = false;
    if (s.ACLineStatus == 1) b.plugged = true;
    return b;
  }
};

}  // namespace

// One instance serves the whole process and is created on the first call.
HostMetrics& native_host_metrics() {
  static WindowsHostMetrics metrics;
  return metrics;
}

}  // namespace tavro_agent::platform
