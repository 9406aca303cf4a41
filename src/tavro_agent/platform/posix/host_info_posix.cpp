#include <sys/utsname.h>
#include <unistd.h>

#include "tavro_agent/platform/host_info.h"

namespace tavro_agent::platform {

HostInfo host_info() {
  HostInfo h;
  utsname u{};
  if (::uname(&u) == 0) {
    h.node_name = u.nodename;
    h.machine = u.machine;
    h.system = u.sysname;
    h.release = u.release;
    h.version = u.version;
  }
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) == 0) h.host_name = buf;
  // Linux reports no processor description through uname; callers fall back to `machine`.
  return h;
}

bool effective_user_is_root() { return ::geteuid() == 0; }

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace tavro_agent::platform
