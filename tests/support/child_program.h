#pragma once
// A program of the build started as a child process, its standard output read line by line.

#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavro_agent::testing {

class ChildProgram {
 public:
  /// Starts `exe` with `args`; standard error stays the test's.
  ChildProgram(const std::string& exe, std::vector<std::string> args);
  /// Kills the child (SIGKILL) unless it was stopped already.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  /// The next line of its output with its line end, or "" at the end.
  std::string line();
  /// Every remaining line.
  std::string rest();
  /// Sends `sig` and waits: the exit code, or 128 + the signal's number.
  int stop(int sig);
  /// Waits for the child to end on its own: its exit code, or -1 when a signal ended it.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace tavro_agent::testing
