#include "tavro_agent/platform/secure_attention.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace tavro_agent::platform {

namespace {

std::string last_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(len > 0 ? len : 0);
    if (len > 0)
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
      out.pop_back();
  }
  if (buf) LocalFree(buf);
  return out.empty() ? "error " + std::to_string(code) : out;
}

// True when this process runs as LocalSystem (the service), whose SendSAS call takes FALSE.
bool running_as_local_system() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD size = 0;
  bool system = false;
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf);
    system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
  }
  CloseHandle(token);
  return system;
}

}  // namespace

bool has_secure_attention() { return true; }

void send_secure_attention() {
  HMODULE lib = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) throw std::runtime_error(last_error_text(GetLastError()));
  using SendSasFn = VOID(WINAPI*)(BOOL);
  auto fn = reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(GetProcAddress(lib, "SendSAS")));
  if (!fn) {
    DWORD code = GetLastError();
    FreeLibrary(lib);
    throw std::runtime_error(last_error_text(code));
  }
  // SendSAS reports nothing; a refusal by policy (SoftwareSASGeneration) is silent.
  fn(running_as_local_system() ? FALSE : TRUE);
  FreeLibrary(lib);
}

}  // namespace tavro_agent::platform
