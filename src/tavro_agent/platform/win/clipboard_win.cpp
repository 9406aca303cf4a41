// The clipboard on Windows: CF_UNICODETEXT through a message-only window of ours (with no
// owner window, SetClipboardData fails after EmptyClipboard), made on the calling thread for
// the one operation, with short retries while another program has the clipboard open.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

constexpr int kOpenAttempts = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(25);

const wchar_t* window_class() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TavroClipboardWindow";
    RegisterClassW(&wc);
    return wc.lpszClassName;
  }();
  return name;
}

// A message-only window with the clipboard open on it, for one operation.
class OpenClipboardWindow {
 public:
  OpenClipboardWindow() {
    hwnd_ = CreateWindowExW(0, window_class(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    if (!hwnd_) return;
    for (int i = 0; i < kOpenAttempts; ++i) {
      if (OpenClipboard(hwnd_)) {
        open_ = true;
        return;
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  ~OpenClipboardWindow() {
    if (open_) CloseClipboard();
    if (hwnd_) DestroyWindow(hwnd_);
  }
  OpenClipboardWindow(const OpenClipboardWindow&) = delete;
  OpenClipboardWindow& operator=(const OpenClipboardWindow&) = delete;
  bool open() const { return open_; }

 private:
  HWND hwnd_ = nullptr;
  bool open_ = false;
};

class WinClipboard : public Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mu_);
    OpenClipboardWindow clip;
    if (!clip.open()) return std::nullopt;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (!h) return std::nullopt;
    const auto* text = static_cast<const char16_t*>(GlobalLock(h));
    if (!text) return std::nullopt;
    // Bounded by the block's size: a text without its terminator ends there.
    size_t max = GlobalSize(h) / sizeof(char16_t), n = 0;
    while (n < max && text[n]) ++n;
    std::string out = base::wtf8_from_utf16(std::u16string_view(text, n));
    GlobalUnlock(h);
    return out;
  }

  bool write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    std::u16string wide = base::to_utf16(base::decode_utf8_lossy(text));
    OpenClipboardWindow clip;
    if (!clip.open() || !EmptyClipboard()) return false;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(char16_t));
    if (!h) return false;
    void* p = GlobalLock(h);
    if (!p) {
      GlobalFree(h);
      return false;
    }
    std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    GlobalUnlock(h);
    if (!SetClipboardData(CF_UNICODETEXT, h)) {
      GlobalFree(h);  // still ours when the clipboard did not take it
      return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
};

}  // namespace

Clipboard& native_clipboard() {
  static WinClipboard clipboard;
  return clipboard;
}

}  // namespace tavro_agent::platform
