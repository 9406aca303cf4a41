/*
 * Forks and execs a program with its standard output on a pipe read through stdio. The destructor
 * kills and reaps the child unless stop or wait already reaped it; both set pid_ to -1 for that
 * reason.
 */
#include "support/child_program.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tavro_agent::testing {

ChildProgram::ChildProgram(const std::string& exe, std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails; 127 is the usual shell code for a command that could not run.
    _exit(127);
  }
  close(out[1]);
  out_ = fdopen(out[0], "r");
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_) fclose(out_);
}

std::string ChildProgram::line() {
  char buf[512];
  return out_ && fgets(buf, sizeof buf, out_) ? std::string(buf) : std::string();
}

std::string ChildProgram::rest() {
  std::string all;
  // An empty string from line marks the end, since every line read keeps its newline and so is
  // never empty.
  for (std::string l; !(l = line()).empty();) all += l;
  return all;
}

int ChildProgram::stop(int sig) {
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A signal death gives 128 plus its number, e.g. SIGTERM (15) gives 143, unlike wait, which
  // reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProgram::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavro_agent::testing
