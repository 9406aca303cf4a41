/*
 * Builds the process list from libproc's BSD info: parent, group, start time in microseconds and
 * the zombie flag. Closes inherited descriptors with a plain loop, and asks nothing of the child
 * before exec.
 */
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include "tavro_agent/platform/posix/process_tree.h"

namespace tavro_agent::platform::posix {

std::vector<ProcEntry> list_processes() {
  std::vector<ProcEntry> out;
  int n = ::proc_listallpids(nullptr, 0);
  if (n <= 0) return out;
  // 64 spare slots cover processes started between the two calls. The resize then drops the slots
  // that weren't filled.
  std::vector<pid_t> pids(static_cast<size_t>(n) + 64);
  n = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (n <= 0) return out;
  pids.resize(static_cast<size_t>(n));
  for (pid_t pid : pids) {
    proc_bsdinfo info{};
    if (pid <= 0 || ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) !=
                        PROC_PIDTBSDINFO_SIZE) {
      continue;  // ended meanwhile, or not ours to see
    }
    ProcEntry e;
    e.pid = pid;
    e.ppid = static_cast<pid_t>(info.pbi_ppid);
    e.pgid = static_cast<pid_t>(info.pbi_pgid);
    e.start = static_cast<unsigned long long>(info.pbi_start_tvsec) * 1000000ull +
              static_cast<unsigned long long>(info.pbi_start_tvusec);
    e.zombie = info.pbi_status == SZOMB;
    out.push_back(e);
  }
  return out;
}

// macOS has no parent-death signal: the process group is what ends the tree.
bool prepare_child(pid_t) { return true; }

// Closes every descriptor from 3 up to limit except keep; 0, 1 and 2 stay open.
void close_other_descriptors(int keep, int limit) {
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace tavro_agent::platform::posix
