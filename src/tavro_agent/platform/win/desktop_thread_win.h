#pragma once
// What every thread that captures the screen or synthesises input does first on Windows:
// per-monitor DPI awareness for this thread (the process may not be aware, as in the headless
// agent, and then grabs and clicks would be in scaled coordinates), and the input desktop
// (the lock and logon screens are another desktop than the user's).
#include <windows.h>

#include <string>

namespace tavro_agent::platform::win {

inline void make_thread_dpi_aware() {
  using Fn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Looked up: Windows before 10 1607 lacks it, and there the process setting stands.
  static Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
  if (fn) fn(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

inline std::wstring desktop_name(HDESK d) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(d, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed)) {
    return L"";
  }
  return name;
}

/// Keeps the calling thread on the desktop that receives input. A thread that owns windows
/// cannot switch; it stays where it is and the call that needs the desktop fails instead.
class InputDesktopFollower {
 public:
  InputDesktopFollower() = default;
  ~InputDesktopFollower() {
    if (held_) CloseDesktop(held_);
  }
  InputDesktopFollower(const InputDesktopFollower&) = delete;
  InputDesktopFollower& operator=(const InputDesktopFollower&) = delete;

  /// True when the thread switched desktops just now.
  bool follow() {
    HDESK input = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (!input) return false;
    HDESK current = GetThreadDesktop(GetCurrentThreadId());
    if (current && desktop_name(current) == desktop_name(input)) {
      CloseDesktop(input);
      return false;
    }
    if (!SetThreadDesktop(input)) {
      CloseDesktop(input);
      return false;
    }
    if (held_) CloseDesktop(held_);
    held_ = input;
    return true;
  }

 private:
  HDESK held_ = nullptr;
};

inline std::string last_error_text(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace tavro_agent::platform::win
