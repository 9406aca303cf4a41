#pragma once
// A private X server on a free display for the benchmarks (the test support's would bring
// GoogleTest into them). DISPLAY points at it while it lives.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

class Xvfb {
 public:
  /// `screen` as Xvfb's -screen takes it, e.g. "1920x1080x24".
  explicit Xvfb(const std::string& screen) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes the number and its newline separately: read up to the newline, so
    // that closing the pipe never fails its second write (which ends the server).
    std::string got;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    close(fds[0]);
    if (got.empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      std::exit(2);
    }
    display_ = ":" + got;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace bench
