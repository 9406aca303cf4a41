#include <windows.h>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/desktop_startup.h"

namespace tavro_agent::platform {

namespace {

class WinDesktopStartupCalls : public DesktopStartupCalls {
 public:
  bool hold_named_mutex(const std::string& name) override {
    std::u16string wide = base::to_utf16(name);
    // The handle is deliberately never closed: it lives as long as the process.
    HANDLE h = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(wide.c_str()));
    return h != nullptr;
  }

  bool set_process_dpi_awareness(int value) override {
    // Shcore.dll exists from Windows 8.1 on; look the call up so older systems still start.
    HMODULE shcore = LoadLibraryW(L"Shcore.dll");
    if (!shcore) return false;
    using Fn = HRESULT(WINAPI*)(int);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    bool ok = fn && SUCCEEDED(fn(value));
    FreeLibrary(shcore);
    return ok;
  }

  bool set_process_dpi_aware() override { return SetProcessDPIAware() != FALSE; }
};

}  // namespace

DesktopStartupCalls& native_desktop_startup_calls() {
  static WinDesktopStartupCalls calls;
  return calls;
}

}  // namespace tavro_agent::platform
