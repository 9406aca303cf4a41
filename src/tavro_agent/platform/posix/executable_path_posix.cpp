/*
 * Finds the running program's own file (through dyld on macOS, /proc/self/exe elsewhere) and the
 * user's home folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tavro_agent/platform/executable_path.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace tavro_agent::platform {

std::filesystem::path executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  // This first call only reports the needed size into `size`; the second call fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(buf.data(), ec);
    // When canonicalizing fails, the uncanonicalized path is returned rather than nothing.
    return ec ? std::filesystem::path(buf.data()) : p;
  }
  return {};
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path means the link could not be read.
  return ec ? std::filesystem::path() : p;
#endif
}

std::filesystem::path home_directory() {
  // HOME is used only when it is set and non-empty; then the password database, then "/".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace tavro_agent::platform
