#pragma once
// The OS-specific half of a long-lived child on POSIX systems: the system's process list (to
// find what a child started, also what left its process group) and the steps a freshly forked
// child takes before exec. Defined per OS (linux/, mac/).

#include <sys/types.h>

#include <vector>

namespace tavro_agent::platform::posix {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  unsigned long long start = 0;  ///< start time in the system's own unit: tells a reused pid
  bool zombie = false;           ///< ended, not yet collected by its parent
};

/// Every process we can see; empty when the system gives no list.
std::vector<ProcEntry> list_processes();

/// Runs in the forked child before exec, async-signal-safe only. Linux: the child gets
/// SIGKILL when `parent` ends and adopts the orphans of its own descendants (so a process
/// that detaches itself still has a parent to be found by); false when `parent` already
/// ended. Elsewhere nothing to do.
bool prepare_child(pid_t parent);

/// Closes every descriptor from 3 on except `keep`, in the forked child (async-signal-safe).
/// `limit`: the descriptor table's size, read before the fork.
void close_other_descriptors(int keep, int limit);

}  // namespace tavro_agent::platform::posix
