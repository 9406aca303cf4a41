// The detached launcher on POSIX: posix_spawn in a session of its own. Nothing reaps the
// child: the agent ends right after starting it, and the child is then the system's.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tavro_agent/platform/launcher.h"
#include "tavro_agent/platform/posix/posix_support.h"

extern char** environ;

namespace tavro_agent::platform {
namespace {

using posix::SpawnActions;
using posix::SpawnAttr;

#ifndef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETSID 0x400  // macOS names it so too; glibc defines it since 2.26
#endif

class PosixLauncher : public Launcher {
 public:
  long start(const LaunchRequest& request) override {
    std::vector<std::string> argv{request.program.string()};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    posix::check_command(argv);

    // The agent's environment with the request's variables put in place of any of that name.
    std::map<std::string, std::string> added(request.env.begin(), request.env.end());
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos && added.count(entry.substr(0, eq))) continue;
      env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : request.env) {
      if (name.empty() || name.find('=') != std::string::npos || posix::holds_nul(name) ||
          posix::holds_nul(value)) {
        throw std::system_error(EINVAL, std::generic_category(), "bad environment variable");
      }
      env.push_back(name + "=" + value);
    }

    SpawnActions actions;
    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSID;
    for (int fd = 0; fd < 3; ++fd) {
      posix_spawn_file_actions_addopen(&actions.a, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
#else
#error "no way to keep descriptors from the child on this system"
#endif
    posix_spawnattr_setflags(&attr.a, flags);

    std::vector<char*> args, envp;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions.a, &attr.a, args.data(), envp.data());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    return static_cast<long>(pid);
  }
};

}  // namespace

std::shared_ptr<Launcher> native_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace tavro_agent::platform
