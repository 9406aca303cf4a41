// Access lists for the identity files on Windows.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <system_error>

#include "tavro_agent/platform/file_security.h"
#include "tavro_agent/platform/win/win_security.h"

namespace tavro_agent::platform {
// Replaces the file's access list with a protected one, dropping any entries inherited from its
// folder. Building the descriptor and applying it each throw filesystem_error on failure.
void apply_file_access(const std::filesystem::path& path, FileAccess access) {
  std::wstring user = win::current_user_sid();
  // Protected DACL (no inherited entries): full control for the owner; machine-wide also for
  // Administrators (BA) and LocalSystem (SY).
  std::wstring sddl = L"D:P(A;;FA;;;" + user + L")";
  // For MachineWide the string becomes D:P(A;;FA;;;<user sid>)(A;;FA;;;BA)(A;;FA;;;SY); for any
  // other value only the user's entry remains.
  if (access == FileAccess::MachineWide) sddl += L"(A;;FA;;;BA)(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    throw std::filesystem::filesystem_error(
        "cannot build access list", path,
        std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  // Frees the descriptor with LocalFree on every exit, including the throw below; dacl points into
  // it, so it must outlive the call that applies it.
  std::unique_ptr<void, win::LocalFreeDeleter> hold(sd);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // PROTECTED_DACL_SECURITY_INFORMATION stops the parent's inheritable entries from being merged
  // back in. This call returns its error code instead of setting the last error.
  DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    throw std::filesystem::filesystem_error("cannot set access list", path,
                                            std::error_code(static_cast<int>(rc), std::system_category()));
  }
}

}  // namespace tavro_agent::platform
