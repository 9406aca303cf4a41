/*
 * Fills HostInfo for Windows: the DNS host name and the NetBIOS name, the native processor
 * architecture, the real OS version read through ntdll, and the processor description from the
 * environment. Fields it cannot read keep their HostInfo defaults. The root and executable checks
 * have fixed answers on this platform.
 */
#include <windows.h>

#include <string>

#include "tavro_agent/platform/host_info.h"

namespace tavro_agent::platform {
namespace {

std::string env(const char* name) {
  char buf[512];
  DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
  // On success n is the length without the terminator; when buf is too small it is the size
  // needed. So n of 0 (unset or failed) and n of 512 or more both give "".
  return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

}  // namespace

HostInfo host_info() {
  HostInfo h;
  char name[256];
  DWORD len = sizeof name;
  // len holds the buffer size going in and the name's length coming out, so it is reset before the
  // second call.
  if (::GetComputerNameExA(ComputerNameDnsHostname, name, &len)) h.host_name.assign(name, len);
  len = sizeof name;
  if (::GetComputerNameA(name, &len)) h.node_name.assign(name, len);
  // A machine without a NetBIOS name falls back to its DNS name.
  if (h.node_name.empty()) h.node_name = h.host_name;
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: h.machine = "AMD64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: h.machine = "ARM64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: h.machine = "x86"; break;
    // Other architectures take the environment's label, or "" when it is unset.
    default: h.machine = env("PROCESSOR_ARCHITECTURE");
  }
  h.system = "Windows";
  // RtlGetVersion reports the real version (GetVersionEx lies to unmanifested programs).
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    if (fn && fn(&v) == 0) {
      // Windows 11 still reports major version 10, so build 22000 and later count as 11:
      // 10.0.22631 gives release "11", while 10.0.19045 gives "10".
      h.release = (v.dwMajorVersion == 10 && v.dwBuildNumber >= 22000) ? "11"
                                                                        : std::to_string(v.dwMajorVersion);
      h.version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                  std::to_string(v.dwBuildNumber);
    }
  }
  h.processor = env("PROCESSOR_IDENTIFIER");
  return h;
}

bool effective_user_is_root() { return false; }

bool is_executable(const std::string&) { return true; }

}  // namespace tavro_agent::platform
