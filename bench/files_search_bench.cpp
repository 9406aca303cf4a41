// search_in_files against `rg -uu -n` and find_files against `fdfind -HI -g` on a generated
// tree: tens of thousands of files, a few hundred megabytes, node_modules and .git folders
// that our walk prunes, some binary files. Prints medians and ratios (ours / baseline).
//   files_search_bench [ROOT]   (default: a fresh folder under the temporary directory)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tavro_agent/tools/files.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using tavro_agent::tools::find_files;
using tavro_agent::tools::Json;
using tavro_agent::tools::search_in_files;

constexpr const char* kRare = "zqxjk_marker_42";
constexpr const char* kNone = "nohit_qqq_zzz_777";

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Source-like text: lines of words, the rare token on a few lines.
std::string text_file(std::mt19937& rng, size_t bytes, bool rare) {
  static const char* words[] = {"int", "return", "value", "config", "server", "client", "const",
                                "error", "buffer", "size_t", "string", "for", "while", "if",
                                "struct", "template", "namespace", "static", "void", "auto"};
  std::string out;
  out.reserve(bytes + 100);
  while (out.size() < bytes) {
    int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      out += words[rng() % 20];
      out += ' ';
    }
    out += std::to_string(rng() % 100000);
    out += '\n';
  }
  if (rare) out.insert(out.size() / 2, std::string("\n// ") + kRare + "\n");
  return out;
}

struct Tree {
  size_t files = 0;
  uint64_t bytes = 0;
  size_t rare_lines = 0;
};

Tree generate(const fs::path& root) {
  std::mt19937 rng(42);
  Tree t;
  auto put = [&](const fs::path& p, const std::string& data) {
    write(p, data);
    ++t.files;
    t.bytes += data.size();
  };
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 20; ++b) {
      fs::path dir = root / ("src" + std::to_string(a)) / ("mod" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 75; ++f) {
        bool rare = rng() % 200 == 0;
        t.rare_lines += rare;
        std::string name = "file" + std::to_string(f) + (f == 0 ? ".cfg" : ".cpp");
        put(dir / name, text_file(rng, 2000 + rng() % 10000, rare));
      }
      if (b % 4 == 0) {
        std::string bin(40000, '\0');
        for (auto& c : bin) c = static_cast<char>(rng());
        put(dir / "blob.bin", bin);
      }
    }
  }
  for (int p = 0; p < 100; ++p) {
    fs::path dir = root / "node_modules" / ("pkg" + std::to_string(p)) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) put(dir / ("index" + std::to_string(f) + ".js"), text_file(rng, 4000, false));
  }
  for (int o = 0; o < 40; ++o) {
    fs::path dir = root / ".git" / "objects" / std::to_string(o);
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) {
      std::string bin(10000, '\0');
      for (size_t i = 0; i < bin.size(); i += 7) bin[i] = static_cast<char>(rng());
      put(dir / ("obj" + std::to_string(f)), bin);
    }
  }
  return t;
}

double seconds_of(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_of(int runs, const std::function<void()>& fn) {
  fn();  // warm the page cache and the code
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(seconds_of(fn));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Runs a program with its output thrown away; returns its exit status.
int run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return 127;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void report(const char* what, double ours, double base, const char* base_name) {
  std::printf("%-38s ours %8.1f ms   %-22s %8.1f ms   ratio %.2f\n", what, ours * 1e3, base_name,
              base * 1e3, ours / base);
}

}  // namespace

int main(int argc, char** argv) {
  bool own = argc < 2;
  fs::path root = own ? fs::temp_directory_path() / ("files-bench-" + std::to_string(getpid()))
                      : fs::path(argv[1]);
  Tree t;
  if (own || !fs::exists(root)) {
    fs::create_directories(root);
    t = generate(root);
    std::printf("tree: %zu files, %.0f MB, %zu lines with the rare token\n", t.files,
                static_cast<double>(t.bytes) / 1e6, t.rare_lines);
  }
  const int runs = 5;
  std::string r = root.string();

  Json hits = search_in_files(kRare, r, "*", false, 200);
  std::printf("search '%s': %zu matches, %lld files scanned, truncated %s\n", kRare,
              static_cast<size_t>(hits["count"]), static_cast<long long>(hits["files_scanned"]),
              hits["truncated"].get<bool>() ? "true" : "false");
  if (run_quiet({"rg", "--version"}) != 0 || run_quiet({"fdfind", "--version"}) != 0) {
    std::fprintf(stderr, "rg and fdfind are needed (scripts/install_deps.sh)\n");
    return 1;
  }

  double ours = median_of(runs, [&] { search_in_files(kRare, r, "*", false, 200); });
  double rg = median_of(runs, [&] { run_quiet({"rg", "-uu", "-n", kRare, r}); });
  double rg_pruned = median_of(runs, [&] {
    run_quiet({"rg", "-uu", "-n", "-g", "!node_modules", "-g", "!.git", kRare, r});
  });
  report("search_in_files, fewer than 200 hits", ours, rg, "rg -uu -n");
  report("  (same, rg also pruning)", ours, rg_pruned, "rg -uu -n -g !dirs");

  ours = median_of(runs, [&] { search_in_files(kNone, r, "*", false, 200); });
  rg = median_of(runs, [&] { run_quiet({"rg", "-uu", "-n", kNone, r}); });
  rg_pruned = median_of(runs, [&] {
    run_quiet({"rg", "-uu", "-n", "-g", "!node_modules", "-g", "!.git", kNone, r});
  });
  report("search_in_files, no hit", ours, rg, "rg -uu -n");
  report("  (same, rg also pruning)", ours, rg_pruned, "rg -uu -n -g !dirs");

  Json found = find_files("*.cfg", r, 500);
  std::printf("find '*.cfg': %zu paths, truncated %s\n", static_cast<size_t>(found["count"]),
              found["truncated"].get<bool>() ? "true" : "false");
  ours = median_of(runs, [&] { find_files("*.cfg", r, 500); });
  double fd = median_of(runs, [&] { run_quiet({"fdfind", "-HI", "-g", "*.cfg", r}); });
  double fd_pruned = median_of(runs, [&] {
    run_quiet({"fdfind", "-HI", "-E", "node_modules", "-E", ".git", "-g", "*.cfg", r});
  });
  report("find_files, whole tree walked", ours, fd, "fdfind -HI -g");
  report("  (same, fd also pruning)", ours, fd_pruned, "fdfind -HI -E dirs -g");

  if (own) fs::remove_all(root);
  return 0;
}
