#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tavro_agent/platform/process.h"
#include "tavro_agent/platform/posix/posix_support.h"

extern char** environ;

namespace tavro_agent::platform {
namespace {

using posix::SpawnActions;
using posix::SpawnAttr;

using posix::Fd;
using posix::holds_nul;

struct Pipe {
  Fd read, write;
  Pipe() { posix::cloexec_pipe(read, write); }
};

// The child keeps 0, 1 and 2 only. A descriptor opened without close-on-exec anywhere in the
// process (a library's socket, a file another thread is opening right now) must not reach
// programs the tools start: a child that outlives its call would hold it open.
void keep_only_standard_streams(SpawnActions& actions, SpawnAttr& attr) {
#if defined(__APPLE__)
  posix_spawn_file_actions_addinherit_np(&actions.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)attr;
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
#else
#error "no way to keep descriptors from the child on this system"
#endif
}

// Starts `argv` (searched on PATH) with the descriptors the actions set up. 0 when the program
// does not exist, with `result` saying so as Python's runner would; throws on other failures.
pid_t spawn(const std::vector<std::string>& argv, SpawnActions& actions, SpawnAttr& attr,
            RawProcessResult& result) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions.a, &attr.a, args.data(), environ);
  if (rc == ENOENT || rc == ENOTDIR) {
    result.outcome = RawProcessResult::Outcome::NotFound;
    result.err =
        std::string("[Errno ") + std::to_string(rc) + "] " + ::strerror(rc) + ": '" + argv[0] + "'";
    return 0;
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
  return pid;
}

}  // namespace

RawProcessResult run_process(const std::vector<std::string>& argv, double timeout_seconds,
                             const std::filesystem::path& cwd) {
  RawProcessResult result;
  posix::check_command(argv);
  if (holds_nul(cwd.native())) throw std::invalid_argument(kNulInCommand);
  Pipe out, err;
  SpawnActions actions;
  SpawnAttr attr;
  posix_spawn_file_actions_adddup2(&actions.a, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions.a, err.write.fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, cwd.c_str());
  keep_only_standard_streams(actions, attr);

  pid_t pid = spawn(argv, actions, attr, result);
  if (pid == 0) return result;
  out.write.reset();
  err.write.reset();

  using clock = std::chrono::steady_clock;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(
                         std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds));
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.read.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err.read.fd, POLLIN, 0};
    int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out.read.fd;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
  }

  int status = 0;
  if (out_open || err_open) {
    // Time limit passed with output still open: the child (only) is killed.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    result = RawProcessResult{};
    result.outcome = RawProcessResult::Outcome::TimedOut;
    return result;
  }
  // Both pipes closed: the child is ending; wait for it within what is left of the limit.
  useconds_t nap = 50;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result = RawProcessResult{};
      result.outcome = RawProcessResult::Outcome::TimedOut;
      return result;
    }
    ::usleep(nap);
    if (nap < 10000) nap *= 2;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -WTERMSIG(status);  // as Python reports a child killed by a signal
  }
  return result;
}

RawProcessResult launch_process(const std::vector<std::string>& argv, double watch_seconds) {
  RawProcessResult result;
  posix::check_command(argv);
  auto err = std::make_shared<Pipe>();
  SpawnActions actions;
  SpawnAttr attr;
  posix_spawn_file_actions_addopen(&actions.a, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, err->write.fd, 2);
  keep_only_standard_streams(actions, attr);
  pid_t pid = spawn(argv, actions, attr, result);
  if (pid == 0) return result;
  err->write.reset();

  using clock = std::chrono::steady_clock;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(
                         std::chrono::duration<double>(watch_seconds < 0 ? 0 : watch_seconds));
  char buf[4096];
  int status = 0;
  bool ended = false, err_open = true;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    int nap = static_cast<int>(std::min<long long>(left.count(), 20));
    if (!err_open) {  // its error output is closed; only its end is left to see
      ::usleep(static_cast<useconds_t>(nap) * 1000);
      continue;
    }
    // Read what it says while watching; a short poll so that its end is seen soon.
    pollfd fd{err->read.fd, POLLIN, 0};
    int pr = ::poll(&fd, 1, nap);
    if (pr > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(err->read.fd, buf, sizeof buf);
      if (got > 0 && result.err.size() < (1 << 16))
        result.err.append(buf, static_cast<size_t>(got));
      if (got == 0) err_open = false;
    }
  }
  if (ended) {
    // What it wrote just before ending is still in the pipe.
    for (ssize_t got; (got = ::read(err->read.fd, buf, sizeof buf)) > 0;) {
      if (result.err.size() < (1 << 16)) result.err.append(buf, static_cast<size_t>(got));
    }
    if (WIFEXITED(status))
      result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.exit_code = -WTERMSIG(status);
    return result;
  }
  // Still running: left to run. A thread keeps reading its error output (so it never blocks on
  // a full pipe or dies of a closed one) and collects its end.
  std::thread([pid, err] {
    char sink[4096];
    while (::read(err->read.fd, sink, sizeof sink) > 0) {
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  result = RawProcessResult{};
  result.outcome = RawProcessResult::Outcome::TimedOut;
  return result;
}

}  // namespace tavro_agent::platform
