/*
 * Finds the running executable's full path and the user's profile folder; either comes back as an
 * empty path when Windows cannot supply it.
 */
#include <windows.h>
#include <shlobj.h>

#include "tavro_agent/platform/executable_path.h"

namespace tavro_agent::platform {

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // n equal to the buffer size means the name was truncated, so the buffer doubles (260, 520,
    // ...) and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path home_directory() {
  PWSTR path = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) out = path;
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace tavro_agent::platform
