// Private folders and exclusive files on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "tavro_agent/platform/private_files.h"

namespace tavro_agent::platform {
namespace fs = std::filesystem;

namespace {
// Wraps an errno value in the filesystem_error, with the path, that callers of these functions
// expect.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}
}  // namespace

fs::path create_private_folder(const fs::path& parent, const std::string& prefix) {
  // mkdtemp picks a random name and creates it with 0700, failing rather than reusing a name
  // somebody planted.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp fills in the six X's inside pattern's own buffer, so the changed string is the new
  // folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create folder", pattern, errno);
  return fs::path(pattern);
}

NewFile::NewFile(const fs::path& path, bool executable) : path_(path) {
  // O_CREAT with O_EXCL fails when the name already exists, and O_NOFOLLOW refuses a final link,
  // so only a new file is opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0755 : 0600);
  if (fd < 0) fail("cannot create file", path, errno);
  // The mode asked for, whatever the umask.
  if (::fchmod(fd, executable ? 0755 : 0600) != 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(fd);
    fail("cannot set file mode", path, err);
  }
  // handle_ is set only after both steps succeed. A throwing constructor runs no destructor, so
  // the descriptor is closed by hand above.
  handle_ = fd;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NewFile::write(std::string_view bytes) {
  if (handle_ < 0) fail("file closed", path_, EBADF);
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked, so the loop continues until all are written; EINTR
  // retries the same bytes.
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write file", path_, errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void NewFile::close() {
  if (handle_ < 0) return;
  int fd = static_cast<int>(handle_);
  // Cleared before closing, so a failed close is not attempted again by a second call or by the
  // destructor.
  handle_ = -1;
  if (::close(fd) != 0) fail("cannot close file", path_, errno);
}

}  // namespace tavro_agent::platform
