/*
 * Starts child processes for X tests and reads what they print. spawn forks and execs a program,
 * optionally puts a pipe on its standard output, and closes the inherited descriptors from 3 up
 * except one it is told to keep. Xvfb uses it to start the server with -displayfd on a pipe, reads
 * the display number the server writes there, and sets DISPLAY. LineChild hands a child's output
 * pipe to a LineReader for timed reads, and typed gathers key text from the probe's lines. Both
 * classes SIGKILL and reap their child when destroyed.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tavro_agent::testing {
namespace {

pid_t spawn(const std::string& exe, std::vector<std::string> args, int out_fd, int keep_fd) {
  // Taken before the fork so that the child can tell whether its parent ended before the death
  // signal was armed.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A test binary that exits or crashes takes its servers and probes with it. The signal
    // comes when the thread that started the child ends: tests start them on their own thread.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, no SIGTERM would ever come; the child then sees
    // another parent pid and exits with 127 instead of running on unowned.
    if (getppid() != parent) _exit(127);
    if (out_fd >= 0) dup2(out_fd, 1);
    // The child keeps no copy of the test's other pipe ends; keep_fd is how the Xvfb write end
    // survives into the server.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(exe.c_str(), argv.data());
    // Reached only when execvp fails, so a program missing from PATH shows up as exit status 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen, std::vector<std::string> extra) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // -displayfd: the server picks a free display number and writes it when it is ready.
  std::vector<std::string> args{"-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawn("Xvfb", args, -1, fds[1]);
  // With the parent's write end closed, read returns 0 once the server exits, so a server that
  // dies early ends the loop instead of leaving it to wait.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Each poll waits up to 15 s for more bytes; e.g. the server writes "7\n" and the display
  // becomes ":7".
  while (number.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    // Kill also reaps, so a server that did start but never wrote its number is not left running.
    kill();
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() { kill(); }

void Xvfb::kill() {
  // Guarding on pid_ makes an explicit kill followed by the destructor a no-op the second time.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

LineChild::LineChild(const std::string& exe, std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  // No descriptor is kept beyond 0 to 2, so the child's output pipe is its only open end here.
  pid_ = spawn(exe, std::move(args), out[1], -1);
  close(out[1]);
  fd_ = out[0];
  reader_.reset(fd_);
}

LineChild::~LineChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> LineChild::line(std::chrono::milliseconds limit) {
  return reader_.line(limit);
}

std::optional<std::string> LineChild::until(const std::string& prefix,
                                            std::chrono::milliseconds limit) {
  return reader_.until(prefix, limit);
}

std::string typed(LineChild& probe, size_t want) {
  std::string text;
  while (text.size() < want) {
    auto l = probe.until("key_press");
    if (!l) break;
    // "key_press " is 10 characters, so the search finds the space after the keysym name;
    // "key_press a a" gives position 11 and appends "a", while a key with empty text appends
    // nothing.
    size_t sp = l->find(' ', 10);
    if (sp != std::string::npos) text += l->substr(sp + 1);
  }
  return text;
}

}  // namespace tavro_agent::testing
