// The Windows registry through the Win32 API (64-bit view).
#include <windows.h>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/registry.h"

namespace tavro_agent::platform {
namespace {

std::wstring widen(const std::string& s) {
  std::u16string u = base::to_utf16(base::decode_utf8_lossy(s));
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, size_t n) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

HKEY root(RegistryHive h) { return h == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

struct Key {
  HKEY h = nullptr;
  ~Key() { if (h) ::RegCloseKey(h); }
};

class WinRegistry : public Registry {
 public:
  std::optional<std::string> read_string(RegistryHive hive, const std::string& key,
                                         const std::string& value) override {
    Key k;
    if (::RegOpenKeyExW(root(hive), widen(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k.h) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring name = widen(value);
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(k.h, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(k.h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
      return std::nullopt;
    size_t n = size / sizeof(wchar_t);
    while (n && buf[n - 1] == L'\0') --n;
    return narrow(buf.data(), n);
  }

  std::vector<std::pair<std::string, std::string>> list_values(RegistryHive hive,
                                                               const std::string& key) override {
    std::vector<std::pair<std::string, std::string>> out;
    Key k;
    if (::RegOpenKeyExW(root(hive), widen(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k.h) != ERROR_SUCCESS)
      return out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[16384];
      DWORD name_len = 16384, type = 0, size = 0;
      LONG rc = ::RegEnumValueW(k.h, i, name, &name_len, nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) break;
      if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
      std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
      name_len = 16384;
      if (::RegEnumValueW(k.h, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        continue;
      size_t n = size / sizeof(wchar_t);
      while (n && data[n - 1] == L'\0') --n;
      out.emplace_back(narrow(name, name_len), narrow(data.data(), n));
    }
    return out;
  }

  bool delete_value(RegistryHive hive, const std::string& key, const std::string& value,
                    std::string* error) override {
    Key k;
    LONG rc = ::RegOpenKeyExW(root(hive), widen(key).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &k.h);
    if (rc == ERROR_SUCCESS) rc = ::RegDeleteValueW(k.h, widen(value).c_str());
    if (rc == ERROR_SUCCESS) return true;
    if (error) {
      wchar_t* buf = nullptr;
      DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(rc), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
      *error = n && buf ? base::trim(narrow(buf, n)) : "error " + std::to_string(rc);
      if (buf) ::LocalFree(buf);
    }
    return false;
  }
};

}  // namespace

Registry& native_registry() {
  static WinRegistry r;
  return r;
}

}  // namespace tavro_agent::platform
