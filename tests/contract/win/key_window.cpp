// The key sender's test window: takes the focus, collects the characters it is sent and,
// at the first line end, prints them (UTF-8, in hex) and exits. Exits with 3 after 20 s.
#include <windows.h>

#include <string>

namespace {

// Characters received so far, as UTF-16 units in arrival order; finish reads them once.
std::wstring g_text;

void finish(int code) {
  std::string bytes;
  // The first call only sizes the UTF-8 output and the second fills it; an empty text gives n = 0
  // and an empty line.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, g_text.data(), static_cast<int>(g_text.size()), nullptr,
                                0, nullptr, nullptr);
  bytes.resize(static_cast<size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, 0, g_text.data(), static_cast<int>(g_text.size()), bytes.data(), n,
                        nullptr, nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string line;
  // Each byte becomes two lowercase hex digits, high nibble first: byte 0xC3 gives "c3".
  for (unsigned char c : bytes) {
    line.push_back(digits[c >> 4]);
    line.push_back(digits[c & 15]);
  }
  line.push_back('\n');
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &wrote, nullptr);
  ::PostQuitMessage(code);
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CHAR:
      // Either line-end character finishes with exit code 0; the end character itself is not kept.
      if (wp == L'\r' || wp == L'\n') {
        finish(0);
      } else {
        // A character outside the 16-bit range arrives as two WM_CHAR units, stored one by one so
        // the UTF-8 conversion sees the whole pair.
        g_text.push_back(static_cast<wchar_t>(wp));
      }
      return 0;
    case WM_TIMER:
      // When the 20 s timer fires, whatever arrived so far is printed and the exit code is 3.
      finish(3);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"TavroKeyWindow";
  ::RegisterClassW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"Tavro key window", WS_OVERLAPPEDWINDOW, 0, 0,
                                320, 200, nullptr, nullptr, instance, nullptr);
  // Exit code 2 means the window could not be created.
  if (!hwnd) return 2;
  ::ShowWindow(hwnd, SW_SHOW);
  ::SetForegroundWindow(hwnd);
  ::SetFocus(hwnd);
  ::SetTimer(hwnd, 1, 20000, nullptr);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // WM_QUIT's wParam carries the code passed to PostQuitMessage.
  return static_cast<int>(msg.wParam);
}
