// The test X server goes away with the program that started it, however that program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/xvfb.h"

namespace tavro_agent::testing {
namespace {

// Gone or a zombie nobody reaps (a container's init may not).
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid exists, so a failure means the process
  // is already gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold ')', so the last ')' is used and the
  // state letter is two characters after it: "812 (Xvfb) Z 1 ..." gives "Z".
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

TEST(TestXServer, DiesWithTheProgramThatStartedIt) {
  struct Case {
    const char* what;
    void (*end)();
  };
  const Case cases[] = {
      {"exit without destructors", [] { _exit(0); }},
      {"crash", [] { ::kill(getpid(), SIGKILL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      // Nothing here ever destroys the server, so the check below holds only if the server ends
      // without its destructor.
      auto* x = new Xvfb("640x480x24");  // never destroyed
      pid_t server = x->pid();
      if (write(fds[1], &server, sizeof server) != sizeof server) _exit(1);
      c.end();
    }
    close(fds[1]);
    pid_t server = -1;
    ssize_t n = read(fds[0], &server, sizeof server);
    close(fds[0]);
    // The child is reaped before the server is checked, so its program has fully ended first.
    waitpid(child, nullptr, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof server));
    ASSERT_GT(server, 0);
    bool ended = false;
    // Polls up to 100 times, 50 ms apart, about five seconds in all.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = gone(server);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << "Xvfb " << server << " outlived its program";
    // A server that survived is killed so it does not outlast the test run.
    if (!ended) ::kill(server, SIGKILL);
  }
}

}  // namespace
}  // namespace tavro_agent::testing
