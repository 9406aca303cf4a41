// get_disk_usage_top on a generated tree, against `gdu -npc` and `du -s` over the same tree
// (warm cache). Goals: at most 1.2x gdu and 0.5x du.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "system_bench_util.h"
#include "tavro_agent/tools/disk.h"

namespace fs = std::filesystem;

// Builds root/topT/subS/leaf folders, 16 × 40 = 640 leaves of `files` files each (default 100, so
// 64,000 files); the root's name carries the process id, so runs at the same time use separate
// trees.
int main(int argc, char** argv) {
  const int tops = 16, subs = 40, files = argc > 1 ? std::atoi(argv[1]) : 100;
  const fs::path root = fs::temp_directory_path() / ("disk_usage_bench_" + std::to_string(getpid()));
  for (int t = 0; t < tops; ++t) {
    for (int s = 0; s < subs; ++s) {
      fs::path dir = root / ("top" + std::to_string(t)) / ("sub" + std::to_string(s)) / "leaf";
      fs::create_directories(dir);
      for (int f = 0; f < files; ++f) {
        std::string p = (dir / ("f" + std::to_string(f))).string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          // File f is set to (f + 1) × 37 bytes, e.g. f99 is 3,700 bytes; a failed resize is
          // reported and the file kept.
          if (::ftruncate(fd, (f + 1) * 37) != 0) std::perror("ftruncate");
          ::close(fd);
        }
      }
    }
  }
  const long total = static_cast<long>(tops) * subs * files;
  const std::string r = root.string();
  bench::run_quiet({"du", "-s", r});  // warm the cache
  // Four jobs, run in turn nine times; m holds their medians in the order the lambdas are given.
  auto m = bench::interleaved_medians_ms(
      9, {[&] { tavro_agent::tools::get_disk_usage_top(r, 20); },
          [&] { bench::run_quiet({"gdu", "-npc", r}); }, [&] { bench::run_quiet({"du", "-s", r}); },
          [&] {
            // The same folder walk limited to one thread, to set against the single-threaded du.
            tavro_agent::tools::FolderWalkOptions one;
            one.threads = 1;
            tavro_agent::tools::folder_sizes({r}, one);
          }});
  const double ours = m[0], gdu = m[1], du = m[2], single = m[3];
  // The tree is removed before printing, so the figures are all taken beforehand.
  fs::remove_all(root);
  std::printf("tree: %d top-level folders, %ld files\n", tops, total);
  std::printf("get_disk_usage_top: %.1f ms, gdu -npc: %.1f ms, du -s: %.1f ms (medians of 9, interleaved)\n",
              ours, gdu, du);
  std::printf("the same walk on one thread: %.1f ms (ratio vs du -s %.2f)\n", single, single / du);
  std::printf("ratio vs gdu -npc: %.2f (goal <= 1.2)\n", ours / gdu);
  std::printf("ratio vs du -s:    %.2f (goal <= 0.5)\n", ours / du);
  return 0;
}
