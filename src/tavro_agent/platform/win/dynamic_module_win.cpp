#include <windows.h>

#include <string>

#include "tavro_agent/platform/dynamic_module.h"
#include "tavro_agent/platform/win/win_support.h"

namespace tavro_agent::platform {

LoadedModule load_module(const std::filesystem::path& path) {
  // The module's own DLLs (Qt's) sit beside it: with an absolute path, the altered search
  // order looks in its folder first. A missing one is an error to report, not a dialog box.
  const std::filesystem::path full = std::filesystem::absolute(path);
  DWORD old_mode = 0;
  const BOOL quiet =
      ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE h = ::LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD error = h ? 0 : ::GetLastError();
  if (quiet) ::SetThreadErrorMode(old_mode, nullptr);
  if (!h) {
    std::string reason = win::system_message(error);
    if (reason.empty()) reason = "LoadLibraryExW: error " + std::to_string(error);
    throw ModuleLoadError(reason);
  }
  return LoadedModule{reinterpret_cast<void*>(h)};
}

void* module_symbol(LoadedModule module, const char* name) {
  if (!module.handle) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(module.handle), name));
}

}  // namespace tavro_agent::platform
