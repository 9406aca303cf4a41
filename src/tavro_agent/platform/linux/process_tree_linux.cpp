#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tavro_agent/platform/posix/posix_support.h"
#include "tavro_agent/platform/posix/process_tree.h"

namespace tavro_agent::platform::posix {
namespace {

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ... starttime(22nd field) ...". The name may
// hold blanks and parentheses, so fields are counted after its last ')'.
bool parse_stat(const std::string& text, ProcEntry& e) {
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char* p = text.c_str() + close + 2;
  e.zombie = *p == 'Z' || *p == 'X';
  // Fields after the name: 3 state, 4 ppid, 5 pgrp, ..., 22 starttime.
  int field = 3;
  char* end = nullptr;
  while (*p && field < 22) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    ++field;
    if (field == 4) e.ppid = static_cast<pid_t>(std::strtol(p, &end, 10));
    if (field == 5) e.pgid = static_cast<pid_t>(std::strtol(p, &end, 10));
  }
  if (field != 22 || !*p) return false;
  e.start = std::strtoull(p, &end, 10);
  return true;
}

}  // namespace

std::vector<ProcEntry> list_processes() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  char buf[1024];
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string path = std::string("/proc/") + d->d_name + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) continue;  // ended meanwhile
    ssize_t n = ::read(fd.fd, buf, sizeof buf - 1);
    if (n <= 0) continue;
    ProcEntry e;
    e.pid = static_cast<pid_t>(pid);
    if (parse_stat(std::string(buf, static_cast<size_t>(n)), e)) out.push_back(e);
  }
  ::closedir(dir);
  return out;
}

bool prepare_child(pid_t parent) {
  // Chrome's crash handler detaches itself (a double fork and a session of its own): as a
  // subreaper the driver stays its parent, so it can be found and ended with the rest.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return true;
  // The parent may have ended before the request was in place.
  return ::getppid() == parent;
}

void close_other_descriptors(int keep, int limit) {
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
  // Kernels before 5.9 lack close_range.
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace tavro_agent::platform::posix
