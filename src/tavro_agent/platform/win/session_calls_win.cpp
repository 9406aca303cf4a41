#include <windows.h>
#include <wtsapi32.h>

#include <cwchar>
#include <string>
#include <vector>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/session_calls.h"
#include "tavro_agent/platform/win/win_support.h"

namespace tavro_agent::platform {
namespace {

HANDLE h(SysHandle v) { return reinterpret_cast<HANDLE>(v); }
SysHandle v(HANDLE h) { return reinterpret_cast<SysHandle>(h); }

std::string narrow(const wchar_t* s, size_t n) {
  std::u16string u(reinterpret_cast<const char16_t*>(s), n);
  return base::wtf8_from_utf16(u);
}

// Forwards only: the steps and their order are the bridge's.
class Win32SessionCalls : public SessionCalls {
 public:
  bool on_windows() const override { return true; }

  std::uint32_t WTSGetActiveConsoleSessionId() override { return ::WTSGetActiveConsoleSessionId(); }

  bool WTSQuerySessionInformationW(SysHandle server, std::uint32_t session_id, int info_class,
                                   SysHandle* buffer, std::uint32_t* bytes) override {
    LPWSTR out = nullptr;
    DWORD n = 0;
    BOOL ok = ::WTSQuerySessionInformationW(h(server), session_id,
                                            static_cast<WTS_INFO_CLASS>(info_class), &out, &n);
    *buffer = reinterpret_cast<SysHandle>(out);
    *bytes = n;
    return ok != FALSE;
  }

  std::string wide_string_at(SysHandle buffer, std::uint32_t bytes) override {
    if (!buffer) return {};
    const auto* s = reinterpret_cast<const wchar_t*>(buffer);
    size_t max = bytes / sizeof(wchar_t);
    return narrow(s, ::wcsnlen(s, max));
  }

  void WTSFreeMemory(SysHandle buffer) override {
    ::WTSFreeMemory(reinterpret_cast<PVOID>(buffer));
  }

  bool WTSQueryUserToken(std::uint32_t session_id, SysHandle* token) override {
    HANDLE t = nullptr;
    BOOL ok = ::WTSQueryUserToken(session_id, &t);
    *token = ok ? v(t) : 0;
    return ok != FALSE;
  }

  SysHandle GetCurrentProcess() override { return v(::GetCurrentProcess()); }

  bool OpenProcessToken(SysHandle process, std::uint32_t desired_access,
                        SysHandle* token) override {
    HANDLE t = nullptr;
    BOOL ok = ::OpenProcessToken(h(process), desired_access, &t);
    *token = ok ? v(t) : 0;
    return ok != FALSE;
  }

  bool DuplicateTokenEx(SysHandle token, std::uint32_t desired_access, int impersonation_level,
                        int token_type, SysHandle* new_token) override {
    HANDLE t = nullptr;
    BOOL ok = ::DuplicateTokenEx(h(token), desired_access, nullptr,
                                 static_cast<SECURITY_IMPERSONATION_LEVEL>(impersonation_level),
                                 static_cast<TOKEN_TYPE>(token_type), &t);
    *new_token = ok ? v(t) : 0;
    return ok != FALSE;
  }

  bool SetTokenInformation(SysHandle token, int info_class, std::uint32_t value) override {
    DWORD d = value;
    return ::SetTokenInformation(h(token), static_cast<TOKEN_INFORMATION_CLASS>(info_class), &d,
                                 sizeof(d)) != FALSE;
  }

  bool CreateProcessAsUserW(const CreateProcessAsUserArgs& args,
                            ProcessInformation* info) override {
    std::wstring app = args.application_name ? win::widen(*args.application_name) : L"";
    // The call may write into the command line: a copy of our own, NUL-terminated.
    std::wstring cmd = win::widen(args.command_line);
    std::vector<wchar_t> writable(cmd.begin(), cmd.end());
    writable.push_back(L'\0');
    std::wstring cwd = args.current_directory ? win::widen(*args.current_directory) : L"";
    std::wstring desktop = win::widen(args.desktop);
    std::vector<wchar_t> desktop_buf(desktop.begin(), desktop.end());
    desktop_buf.push_back(L'\0');
    // An empty block: the child starts with no variables (only when asked for one).
    static wchar_t empty_env[2] = {L'\0', L'\0'};

    STARTUPINFOW si;
    ::ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.lpDesktop = desktop_buf.data();
    PROCESS_INFORMATION pi;
    ::ZeroMemory(&pi, sizeof(pi));
    BOOL ok = ::CreateProcessAsUserW(h(args.token), args.application_name ? app.c_str() : nullptr,
                                     writable.data(), nullptr, nullptr,
                                     args.inherit_handles ? TRUE : FALSE, args.creation_flags,
                                     args.environment ? empty_env : nullptr,
                                     args.current_directory ? cwd.c_str() : nullptr, &si, &pi);
    *info = {};
    if (!ok) return false;
    info->process = v(pi.hProcess);
    info->thread = v(pi.hThread);
    info->process_id = pi.dwProcessId;
    info->thread_id = pi.dwThreadId;
    return true;
  }

  std::uint32_t WaitForSingleObject(SysHandle handle, std::uint32_t milliseconds) override {
    return ::WaitForSingleObject(h(handle), milliseconds);
  }

  bool TerminateProcess(SysHandle process, std::uint32_t exit_code) override {
    return ::TerminateProcess(h(process), exit_code) != FALSE;
  }

  bool CloseHandle(SysHandle handle) override { return ::CloseHandle(h(handle)) != FALSE; }

  std::uint32_t GetLastError() override { return ::GetLastError(); }
};

}  // namespace

SessionCalls& native_session_calls() {
  static Win32SessionCalls calls;
  return calls;
}

}  // namespace tavro_agent::platform
