// child_holder: starts a long-lived child and waits to be killed, for the tests of what
// happens to that child when its parent dies without a word.
//   child_holder OUTPUT_FILE PROGRAM [ARGS...]   prints the child's pid, then waits.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tavro_agent/platform/child_process.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: child_holder OUTPUT_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  std::vector<std::string> command(argv + 2, argv + argc);
  auto child = tavro_agent::platform::ChildProcess::start(command, argv[1]);
  std::printf("%ld\n", child->pid());
  std::fflush(stdout);
  while (true) ::pause();
}
