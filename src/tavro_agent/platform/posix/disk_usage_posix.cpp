/*
 * Reads a mount point's file system through statvfs and turns it into byte totals and a used
 * percentage. EACCES and EPERM become PermissionDenied; every other failure becomes
 * std::runtime_error carrying the path and the system message.
 */
#include "tavro_agent/platform/posix/disk_usage_posix.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tavro_agent::platform::posix {

DiskUsage statvfs_usage(const std::string& mountpoint) {
  struct statvfs st {};
  if (statvfs(mountpoint.c_str(), &st) != 0) {
    int e = errno;
    std::string text = mountpoint + ": " + std::strerror(e);
    if (e == EACCES || e == EPERM) throw PermissionDenied(text);
    throw std::runtime_error(text);
  }
  DiskUsage u;
  // The block counts are in units of f_frsize; when that is zero, f_bsize is used instead.
  uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
  u.free = static_cast<uint64_t>(st.f_bavail) * frsize;
  // used comes from f_bfree, while free comes from f_bavail (blocks open to unprivileged users),
  // so used + free can be below total.
  u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * frsize;
  uint64_t denom = u.used + u.free;
  // The percentage is taken against used + free: used 60 and free 20 give 75.0. It is 0.0 when
  // both are zero.
  u.percent = denom ? static_cast<double>(u.used) * 100.0 / static_cast<double>(denom) : 0.0;
  return u;
}

}  // namespace tavro_agent::platform::posix
