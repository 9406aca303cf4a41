// Private folders and exclusive files on Windows: the folder is created with its protected
// access list in place (the user, SYSTEM and Administrators), so there is no moment when
// another account may reach it; files inside inherit that list.
#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <system_error>

#include "tavro_agent/platform/private_files.h"
#include "tavro_agent/platform/win/win_security.h"

namespace tavro_agent::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD err) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(err), std::system_category()));
}

std::wstring random_suffix() {
  unsigned char bytes[8];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::system_error(ERROR_GEN_FAILURE, std::system_category(), "BCryptGenRandom");
  }
  static const wchar_t* hex = L"0123456789abcdef";
  std::wstring out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

fs::path create_private_folder(const fs::path& parent, const std::string& prefix) {
  std::wstring user = win::current_user_sid();
  if (user.empty()) fail("cannot read the user's identity", parent, ::GetLastError());
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    fail("cannot build access list", parent, ::GetLastError());
  }
  std::unique_ptr<void, win::LocalFreeDeleter> hold(sd);
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  std::wstring stem = fs::path(prefix).wstring();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / (stem + random_suffix());
    // CreateDirectory fails on any existing name, a link included: nothing planted is reused.
    if (::CreateDirectoryW(candidate.c_str(), &sa)) return candidate;
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) fail("cannot create folder", candidate, e);
  }
  fail("cannot create folder", parent, ERROR_ALREADY_EXISTS);
}

NewFile::NewFile(const fs::path& path, bool /*executable*/) : path_(path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot create file", path, ::GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NewFile::write(std::string_view bytes) {
  if (handle_ == -1) fail("file closed", path_, ERROR_INVALID_HANDLE);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &written, nullptr)) {
      fail("cannot write file", path_, ::GetLastError());
    }
    p += written;
    left -= written;
  }
}

void NewFile::close() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) fail("cannot close file", path_, ::GetLastError());
}

}  // namespace tavro_agent::platform
