#pragma once
// What the Windows process units share: an owned handle, UTF-16 conversion, the system's
// message for an error code, and the attribute list that names the only handles a child may
// inherit.
#include <windows.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavro_agent/base/text.h"

namespace tavro_agent::platform::win {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

inline std::wstring widen(const std::string& s) {
  std::u16string u = base::to_utf16(base::decode_utf8_lossy(s));
  return std::wstring(u.begin(), u.end());
}

inline std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    int len =
        ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    ::LocalFree(buf);
  }
  return base::trim(out);
}

// The attribute list that names the only handles the child may inherit.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      fail("InitializeProcThreadAttributeList");
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      fail("UpdateProcThreadAttribute");
    }
  }
  ~InheritList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  [[noreturn]] void fail(const char* what) {
    DWORD e = ::GetLastError();
    if (initialized_) ::DeleteProcThreadAttributeList(list_);
    initialized_ = false;
    throw std::system_error(static_cast<int>(e), std::system_category(), what);
  }
  std::vector<HANDLE> handles_;  // must outlive the list
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
};

}  // namespace tavro_agent::platform::win
