// ShellExecuteExW with the name as the file: the shell resolves it as `start` does and never
// parses it as a command line.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/gui_shell_open.h"

namespace tavro_agent::tools::gui {
namespace {

std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = base::trim(base::wtf8_from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(n))));
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

class Launched : public LaunchedApp {
 public:
  explicit Launched(HANDLE process) : process_(process) {}
  ~Launched() override {
    if (process_) ::CloseHandle(process_);
  }
  std::optional<int> exit_code() override {
    if (!process_) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code) || code == STILL_ACTIVE) return std::nullopt;
    return static_cast<int>(code);
  }

 private:
  HANDLE process_;
};

class ShellExecuteOpen : public ShellOpen {
 public:
  std::unique_ptr<LaunchedApp> open(const std::string& name) override {
    // Some shell handlers are COM objects; a thread already in another apartment keeps it.
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::u16string file16 = base::utf16_from_wtf8(name);
    std::wstring file(file16.begin(), file16.end());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL ok = ::ShellExecuteExW(&info);
    DWORD err = ok ? 0 : ::GetLastError();
    if (SUCCEEDED(hr)) ::CoUninitialize();
    if (!ok) throw std::runtime_error(system_message(err));
    return std::make_unique<Launched>(info.hProcess);
  }
};

}  // namespace

ShellOpen& system_shell_open() {
  static ShellExecuteOpen opener;
  return opener;
}

}  // namespace tavro_agent::tools::gui
