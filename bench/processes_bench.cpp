// list_processes with about 1000 extra processes, against `ps -eo pid,comm,rss,time` listing
// the same table. Goal: ratio at most 1.0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "system_bench_util.h"
#include "tavro_agent/tools/processes.h"

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::vector<pid_t> children;
  const char* sleep_argv[] = {"sleep", "600", nullptr};
  for (int i = 0; i < extra; ++i) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(sleep_argv), environ) == 0)
      children.push_back(pid);
  }
  auto listing = [] { tavro_agent::tools::list_processes("cpu", 50); };
  listing();  // the first listing only records the CPU times
  auto m = bench::interleaved_medians_ms(
      21, {listing, [] { bench::run_quiet({"ps", "-eo", "pid,comm,rss,time"}); }});
  const double ours = m[0], ps = m[1];
  for (pid_t p : children) kill(p, SIGKILL);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  std::printf("list_processes with %zu extra processes: %.2f ms (median of 21, interleaved)\n", children.size(), ours);
  std::printf("ps -eo pid,comm,rss,time:                %.2f ms (median of 21, interleaved)\n", ps);
  std::printf("ratio list_processes / ps: %.2f (goal <= 1.0)\n", ours / ps);
  return 0;
}
