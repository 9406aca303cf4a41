#pragma once
// What the Windows access-list units share: the current user's SID as text, and ownership of
// what the security calls allocate with LocalAlloc.
#include <windows.h>

#include <sddl.h>

#include <string>

namespace tavro_agent::platform::win {

struct LocalFreeDeleter {
  void operator()(void* p) const {
    if (p) ::LocalFree(p);
  }
};

/// "S-1-5-21-..." of the account this process runs as; "" when it cannot be read.
inline std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::wstring result;
  std::string buf(len, '\0');
  if (::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      result = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return result;
}

}  // namespace tavro_agent::platform::win
