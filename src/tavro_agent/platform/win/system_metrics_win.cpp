// The system-metrics facility on Windows: memory status, fixed and removable volumes with a
// file system, system times and the tick count.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform {
namespace {

std::string narrow(const std::wstring& w) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), len,
                        nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  int len = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(len > 0 ? static_cast<size_t>(len) : 0, L'\0');
  if (len > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

uint64_t ticks(const FILETIME& f) {
  return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

std::string last_error_text(const std::string& what) {
  return what + ": error " + std::to_string(GetLastError());
}

class WinSystemMetrics : public SystemMetrics {
 public:
  MemoryInfo memory() override {
    MEMORYSTATUSEX st{};
    st.dwLength = sizeof st;
    if (!GlobalMemoryStatusEx(&st)) throw std::runtime_error(last_error_text("GlobalMemoryStatusEx"));
    MemoryInfo m;
    m.total = st.ullTotalPhys;
    m.available = st.ullAvailPhys;
    m.percent = m.total ? static_cast<double>(m.total - m.available) * 100.0 / static_cast<double>(m.total) : 0.0;
    return m;
  }

  std::vector<Partition> partitions() override {
    wchar_t buf[512];
    DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)), buf);
    if (n == 0 || n > std::size(buf)) throw std::runtime_error(last_error_text("GetLogicalDriveStrings"));
    std::vector<Partition> out;
    UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS);  // no "insert a disk" dialog
    for (const wchar_t* p = buf; *p; p += wcslen(p) + 1) {
      UINT type = GetDriveTypeW(p);
      if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) continue;  // physical devices only
      wchar_t fs[MAX_PATH + 1] = {};
      if (!GetVolumeInformationW(p, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1))
        continue;  // a drive without media
      std::string root = narrow(p);
      out.push_back(Partition{root, root, narrow(fs)});
    }
    SetErrorMode(old_mode);
    return out;
  }

  DiskUsage disk_usage(const std::string& mountpoint) override {
    ULARGE_INTEGER avail{}, total{}, free_all{};
    if (!GetDiskFreeSpaceExW(widen(mountpoint).c_str(), &avail, &total, &free_all)) {
      DWORD e = GetLastError();
      std::string text = mountpoint + ": error " + std::to_string(e);
      if (e == ERROR_ACCESS_DENIED) throw PermissionDenied(text);
      throw std::runtime_error(text);
    }
    DiskUsage u;
    u.total = total.QuadPart;
    u.free = avail.QuadPart;
    u.used = total.QuadPart - free_all.QuadPart;
    uint64_t denom = u.used + u.free;
    u.percent = denom ? static_cast<double>(u.used) * 100.0 / static_cast<double>(denom) : 0.0;
    return u;
  }

  double cpu_percent(std::chrono::milliseconds interval) override {
    FILETIME i1, k1, u1, i2, k2, u2;
    if (!GetSystemTimes(&i1, &k1, &u1)) throw std::runtime_error(last_error_text("GetSystemTimes"));
    std::this_thread::sleep_for(interval);
    if (!GetSystemTimes(&i2, &k2, &u2)) throw std::runtime_error(last_error_text("GetSystemTimes"));
    uint64_t idle = ticks(i2) - ticks(i1);
    uint64_t total = (ticks(k2) - ticks(k1)) + (ticks(u2) - ticks(u1));  // kernel includes idle
    if (total == 0) return 0.0;
    return static_cast<double>(total - std::min(idle, total)) * 100.0 / static_cast<double>(total);
  }

  double boot_time() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    double epoch = (static_cast<double>(ticks(now)) - 116444736000000000.0) / 1e7;
    return epoch - static_cast<double>(GetTickCount64()) / 1000.0;
  }
};

}  // namespace

SystemMetrics* native_system_metrics() {
  static WinSystemMetrics m;
  return &m;
}

}  // namespace tavro_agent::platform
