// The detached launcher on Windows: CreateProcessW with the caller's flags, no handle
// inherited, the added variables in a UTF-16 environment block.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <system_error>
#include <vector>

#include "tavro_agent/platform/launcher.h"
#include "tavro_agent/platform/win/win_support.h"

namespace tavro_agent::platform {
namespace {

using win::Handle;
using win::widen;

bool same_name(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// Quoting that CommandLineToArgvW undoes: backslashes double only before a quote.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// The agent's environment with the request's variables put in place of any of that name
// (names compare without case, as Windows does).
std::wstring environment_block(const LaunchRequest& request) {
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [name, value] : request.env) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(),
                              "bad environment variable");
    }
    added.emplace_back(widen(name), widen(value));
  }
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      // Entries such as "=C:=C:\\" name a drive's folder; they begin with "=".
      size_t eq = entry.find(L'=', 1);
      std::wstring name = entry.substr(0, eq);
      bool replaced = std::any_of(added.begin(), added.end(),
                                  [&](const auto& kv) { return same_name(kv.first, name); });
      if (!replaced) block += entry + L'\0';
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : added) block += name + L'=' + value + L'\0';
  block += L'\0';
  return block;
}

class WinLauncher : public Launcher {
 public:
  long start(const LaunchRequest& request) override {
    std::wstring program = request.program.wstring();
    std::wstring cmdline;
    if (!request.windows_command_line.empty()) {
      cmdline = widen(request.windows_command_line);
    } else {
      cmdline = quote(program);
      for (const auto& a : request.args) cmdline += L' ' + quote(widen(a));
    }
    std::wstring env = environment_block(request);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // The program is named by its full path, so nothing is looked up in the current folder.
    if (!::CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr,
                          request.inherit_handles ? TRUE : FALSE,
                          static_cast<DWORD>(request.windows_flags) | CREATE_UNICODE_ENVIRONMENT,
                          env.data(), nullptr, &si, &pi)) {
      DWORD e = ::GetLastError();
      throw std::system_error(static_cast<int>(e), std::system_category(),
                              request.program.string());
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    return static_cast<long>(pi.dwProcessId);
  }
};

}  // namespace

std::shared_ptr<Launcher> native_launcher() { return std::make_shared<WinLauncher>(); }

}  // namespace tavro_agent::platform
