// The service contract's manager on Windows: the system's, through the unit under test; the
// registry is read back with the system's own calls.
#include <windows.h>

#include <memory>
#include <stdexcept>

#include "contract/contract_platform.h"
#include "contract/service_platform.h"

namespace tavro_agent::contract {

platform::ServiceControl& service_manager() {
  static std::unique_ptr<platform::ServiceControl> m = [] {
    platform::NativeServiceControl native = platform::open_native_service_control();
    if (!native.control) throw std::runtime_error(native.layer + " not available");
    return std::move(native.control);
  }();
  return *m;
}

bool manager_starts_services() {
  // Found by Wine's own export, not by the unit under test.
  return !::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
}

std::string contract_service_command(const std::string& name) {
  return "\"" + utf8(helper_program("service_host")) + "\" " + name;
}

std::string event_message_file(const std::string& source) {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
                     std::wstring(source.begin(), source.end());  // ASCII names only
  wchar_t buf[512];
  DWORD size = sizeof(buf);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                     RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf, &size) != ERROR_SUCCESS)
    return "";
  std::wstring w(buf);
  return std::string(w.begin(), w.end());
}

}  // namespace tavro_agent::contract
