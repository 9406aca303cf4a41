/*
 * Replaces a file's content by writing the bytes to a uniquely named temporary file beside the
 * target and then renaming it over the target. temporary_name builds that name from random_suffix
 * and the target's name. write_atomic_impl, reached through both write_file_atomic overloads,
 * creates and fills the temporary file, runs the caller's prepare step, then the test hook, then
 * renames. Any failure along the way removes the temporary file and throws a filesystem_error. On
 * POSIX the data is fsynced before the rename and the directory after it.
 */
#include "tavro_agent/base/atomic_file.h"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavro_agent::base {
namespace fs = std::filesystem;
namespace {

// Read with an atomic load on every write, so setting it from another thread does not race a write
// in progress; null means no hook.
std::atomic<void (*)(const fs::path&)> g_hook{nullptr};

// Errors built here carry an errno in the generic category; the Windows rename failure builds its
// own error in the system category instead.
[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string random_suffix() {
  // Fresh entropy each time: a forked process must not repeat its parent's names.
  std::random_device rd;
  // The first draw fills the high half of the 64-bit seed and the second is XORed into the low
  // half.
  std::mt19937_64 rng{(static_cast<uint64_t>(rd()) << 32) ^ rd()};
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Twelve hex digits, each taken from the low four bits of a draw; this length fixes the 18-unit
  // frame computed in temporary_name.
  for (int i = 0; i < 12; ++i) s.push_back(digits[rng() % 16]);
  return s;
}

// ".{target}.{random}.tmp", with the target's name cut (at a character boundary) so that the
// temporary name is never longer than the final one: it fits wherever the final name fits.
// A final name too short to keep any of itself gives ".{random}.tmp" (17 units).
fs::path temporary_name(const fs::path& dir, const fs::path& target) {
  using Unit = fs::path::value_type;
  const fs::path::string_type name = target.filename().native();
  const std::string suffix = random_suffix();
  // With the 12-character suffix the frame is 18 units. Example: a 25-unit name keeps its first 7
  // units, giving 1 + 7 + 1 + 12 + 4 = 25 units.
  const size_t frame = suffix.size() + 6;  // '.' + '.' + suffix + ".tmp"
  fs::path::string_type head;
  // A name of 18 units or fewer keeps nothing of itself, so head stays empty and the second dot is
  // dropped.
  if (name.size() > frame) {
    size_t keep = name.size() - frame;
    auto inside_character = [&](size_t i) {
      const auto u = static_cast<std::make_unsigned_t<Unit>>(name[i]);
#ifdef _WIN32
      return u >= 0xDC00 && u <= 0xDFFF;  // low surrogate
#else
      return (u & 0xC0) == 0x80;  // UTF-8 continuation
#endif
    };
    while (keep > 0 && inside_character(keep)) --keep;
    head = name.substr(0, keep);
  }
  fs::path::string_type temp(1, Unit('.'));
  if (!head.empty()) temp += head + Unit('.');
  // The suffix is ASCII, so converting it through fs::path gives the same text in the platform's
  // native units.
  temp += fs::path(suffix + ".tmp").native();
  return dir / temp;
}

}  // namespace

static void write_atomic_impl(const fs::path& target, std::string_view bytes,
                              std::optional<fs::perms> permissions,
                              const std::function<void(const fs::path&)>& prepare);

void set_atomic_write_hook_for_testing(void (*hook)(const fs::path&)) { g_hook = hook; }

void write_file_atomic(const fs::path& target, std::string_view bytes,
                       std::optional<fs::perms> permissions) {
  // An empty function means no prepare step.
  write_atomic_impl(target, bytes, permissions, {});
}

void write_file_atomic(const fs::path& target, std::string_view bytes,
                       const std::function<void(const fs::path&)>& prepare) {
  // This overload takes no permissions, so on POSIX the file keeps the 0666 creation mode narrowed
  // by the umask.
  write_atomic_impl(target, bytes, std::nullopt, prepare);
}

static void write_atomic_impl(const fs::path& target, std::string_view bytes,
                              std::optional<fs::perms> permissions,
                              const std::function<void(const fs::path&)>& prepare) {
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent; using '.' keeps the temporary file in the working
  // directory beside the target.
  if (dir.empty()) dir = ".";
  auto temp_name = [&] { return temporary_name(dir, target); };
  fs::path temp = temp_name();
#ifdef _WIN32
  {
    FILE* f = _wfopen(temp.c_str(), L"wbN");  // N: not inherited by children
    if (!f) fail("cannot create temporary file", temp, errno);
    size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    // errno is captured before fclose, which could overwrite it.
    int err = (n != bytes.size() || fflush(f) != 0) ? errno : 0;
    fclose(f);
    if (err) {
      fs::remove(temp);
      fail("cannot write temporary file", temp, err);
    }
  }
  if (prepare) {
    try {
      // Runs only after the data is flushed and the file closed, so prepare sees the finished
      // file; if it throws, the temporary file is removed and the exception passes on unchanged.
      prepare(temp);
    } catch (...) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw;
    }
  }
  // Runs after prepare and just before the rename, while the finished temporary file still exists
  // under its own name.
  if (auto hook = g_hook.load()) hook(temp);
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    fs::remove(temp);
    throw fs::filesystem_error("cannot replace file", target,
                               std::error_code(static_cast<int>(e), std::system_category()));
  }
  (void)permissions;
#else
  // Without requested permissions the file is created 0666 and the umask applies; with them, the
  // mode is also set explicitly below.
  mode_t mode = permissions ? static_cast<mode_t>(*permissions) : 0666;
  int fd = -1;
  // O_EXCL makes creation fail with EEXIST when the name is taken, so an existing file is never
  // reused; after 16 taken names the last EEXIST is reported.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
    temp = temp_name();  // a leftover of an interrupted write: pick another name
  }
  if (fd < 0) fail("cannot create temporary file", temp, errno);
  // The umask must not widen or narrow what the caller asked for.
  if (permissions && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    fail("cannot set permissions", temp, err);
  }
  // write may store fewer bytes than asked, so the loop advances by what was written and retries
  // on EINTR until every byte is in.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail("cannot write temporary file", temp, err);
    }
    off += static_cast<size_t>(n);
  }
  // fsync makes the content durable before the rename publishes it; a failing close is also
  // treated as a lost write.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("cannot flush temporary file", temp, err);
  }
  if (prepare) {
    try {
      prepare(temp);
    } catch (...) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw;
    }
  }
  if (auto hook = g_hook.load()) hook(temp);
  // rename swaps the target in one step, so readers see either the old file or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("cannot replace file", target, err);
  }
  // Syncing the directory makes the rename itself durable; if the directory cannot be opened or
  // synced, the new content is already in place and no error is raised.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#endif
}

}  // namespace tavro_agent::base
