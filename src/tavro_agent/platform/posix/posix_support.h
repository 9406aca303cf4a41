#pragma once
// What the POSIX process units share: an owned descriptor, posix_spawn's actions and
// attributes, and the checks an argument list passes before anything starts.

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavro_agent/platform/process.h"

namespace tavro_agent::platform::posix {

/// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

/// A pipe whose ends are close-on-exec (pipe2 where the system has it: no window in which
/// another thread's child could inherit them).
inline void cloexec_pipe(Fd& read, Fd& write) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#endif
  read.reset();
  write.reset();
  read.fd = fds[0];
  write.fd = fds[1];
}

inline bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

/// An empty list throws std::system_error; an element holding a NUL throws
/// std::invalid_argument(kNulInCommand): the system would cut it short there.
inline void check_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  for (const auto& arg : argv) {
    if (holds_nul(arg)) throw std::invalid_argument(kNulInCommand);
  }
}

}  // namespace tavro_agent::platform::posix
