// The capture and pointer tests' window: a borderless 200 × 200 window at the point its
// arguments give, painted in four quadrants (red, green over blue, yellow, as the X probe). It
// prints the first left click's point in the window ("X Y") and exits; closed, it prints nothing.
// Exits with 3 after 20 s.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kSide = 200;

void say(const std::string& line) {
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &wrote, nullptr);
}

void fill(HDC dc, int left, int top, COLORREF colour) {
  RECT r{left, top, left + kSide / 2, top + kSide / 2};
  HBRUSH brush = ::CreateSolidBrush(colour);
  ::FillRect(dc, &r, brush);
  ::DeleteObject(brush);
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      fill(dc, 0, 0, RGB(255, 0, 0));
      fill(dc, kSide / 2, 0, RGB(0, 255, 0));
      fill(dc, 0, kSide / 2, RGB(0, 0, 255));
      fill(dc, kSide / 2, kSide / 2, RGB(255, 255, 0));
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      say(std::to_string(static_cast<short>(LOWORD(lp))) + " " +
          std::to_string(static_cast<short>(HIWORD(lp))) + "\n");
      ::DestroyWindow(hwnd);
      return 0;
    case WM_TIMER:
      ::PostQuitMessage(3);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  if (__argc < 3) return 2;
  int left = std::wcstol(__wargv[1], nullptr, 10), top = std::wcstol(__wargv[2], nullptr, 10);
  // Device pixels: the test compares them with a capture and with the pointer's position.
  ::SetProcessDPIAware();
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"TavroPatternWindow";
  ::RegisterClassW(&wc);
  HWND hwnd = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Tavro pattern window", WS_POPUP,
                                left, top, kSide, kSide, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 2;
  ::ShowWindow(hwnd, SW_SHOW);
  ::UpdateWindow(hwnd);
  ::SetForegroundWindow(hwnd);
  ::SetTimer(hwnd, 1, 20000, nullptr);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}
