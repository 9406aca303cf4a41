// search_in_files against `rg -uu -n` and find_files against `fdfind -HI -g` on a generated
// tree: tens of thousands of files, a few hundred megabytes, node_modules and .git folders
// that our walk prunes (the baselines are told to prune them too), some binary files.
// Searches a literal and a pattern with classes, each with a few hits and with none.
// Prints medians and ratios (ours / baseline).
//   files_search_bench [ROOT]   (default: a fresh folder under the temporary directory)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Declared here because posix_spawnp takes the environment explicitly; passing the benchmark's own
// keeps PATH and the other variables the same for rg and fdfind.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using tavro_agent::tools::find_files;
using tavro_agent::tools::Json;
using tavro_agent::tools::search_in_files;

// The only token no generated line makes by chance, because text_file builds lines from a fixed
// word list. About 30000 source files each get it with odds 1 in 200, so about 150 hits are
// expected, hence the labels "fewer than 200 hits" and the limit of 200 in main.
constexpr const char* kRare = "zqxjk_marker_42";
// "error 404" is what the class patterns look for. err(or)?\s+\d{3} matches here, since "error", a
// space and three digits follow in a row. err(or)?\s+\d{4} never matches, since 404 has only three
// digits and ordinary lines put a word or "= " after "error".
constexpr const char* kRareLine = "// zqxjk_marker_42 error 404";

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Source-like text: lines of words, the rare token on a few lines.
std::string text_file(std::mt19937& rng, size_t bytes, bool rare) {
  static const char* words[] = {"int",      "return",    "value",  "config", "server",
                                "client",   "const",     "error",  "buffer", "size_t",
                                "string",   "for",       "while",  "if",     "struct",
                                "template", "namespace", "static", "void",   "auto"};
  std::string out;
  // Reserves about the target size so the appends below rarely reallocate.
  out.reserve(bytes + 100);
  // Stops only after a whole line, so the text is at least `bytes` long and ends in a newline.
  while (out.size() < bytes) {
    // Between 3 and 12 words per line.
    int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      out += words[rng() % 20];
      out += ' ';
    }
    out += "= ";  // so that "error" is never followed by a number but on the rare lines
    out += std::to_string(rng() % 100000);
    out += ";\n";
  }
  // The middle byte may fall inside a line; the added newlines split that line and keep the marker
  // on a line of its own, so each rare file adds exactly one matching line.
  if (rare) out.insert(out.size() / 2, std::string("\n") + kRareLine + "\n");
  return out;
}

// Totals of what generate wrote, printed by main; rare_lines is the number of lines the literal
// search should find.
struct Tree {
  size_t files = 0;
  uint64_t bytes = 0;
  size_t rare_lines = 0;
};

Tree generate(const fs::path& root) {
  // A fixed seed gives the same tree, counts and hit lines on every run.
  std::mt19937 rng(42);
  Tree t;
  auto put = [&](const fs::path& p, const std::string& data) {
    write(p, data);
    ++t.files;
    t.bytes += data.size();
  };
  // 20 by 20 module folders of 75 text files each, 30000 files.
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 20; ++b) {
      fs::path dir = root / ("src" + std::to_string(a)) / ("mod" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 75; ++f) {
        bool rare = rng() % 200 == 0;
        t.rare_lines += rare;
        // file0 in each module is the .cfg one, so there are 400 of them for the find benchmark,
        // under its limit of 500.
        std::string name = "file" + std::to_string(f) + (f == 0 ? ".cfg" : ".cpp");
        // Sizes from 2000 to 11999 bytes.
        put(dir / name, text_file(rng, 2000 + rng() % 10000, rare));
      }
      // For b = 0, 4, 8, 12 and 16: five per src folder, 100 blobs of 40000 fully random bytes.
      if (b % 4 == 0) {
        std::string bin(40000, '\0');
        for (auto& c : bin) c = static_cast<char>(rng());
        put(dir / "blob.bin", bin);
      }
    }
  }
  // 100 packages of 100 files of about 4000 bytes, none with the rare token; a walk that prunes
  // node_modules never opens these 10000 files.
  for (int p = 0; p < 100; ++p) {
    fs::path dir = root / "node_modules" / ("pkg" + std::to_string(p)) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      put(dir / ("index" + std::to_string(f) + ".js"), text_file(rng, 4000, false));
  }
  for (int o = 0; o < 40; ++o) {
    fs::path dir = root / ".git" / "objects" / std::to_string(o);
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) {
      std::string bin(10000, '\0');
      // Only every seventh byte is random and the rest stay zero.
      for (size_t i = 0; i < bin.size(); i += 7) bin[i] = static_cast<char>(rng());
      put(dir / ("obj" + std::to_string(f)), bin);
    }
  }
  return t;
}

// User plus system time. RUSAGE_CHILDREN counts only children already waited for, which
// run_program does before returning.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_of(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With 7 runs this is the fourth value; with an even count it is the upper middle. The vector must
// not be empty.
double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Medians of both, their runs taken in turns so that a busy spell weighs on both alike.
std::pair<double, double> medians_of(int runs, const std::function<void()>& a,
                                     const std::function<void()>& b) {
  a();  // warm the page cache and the code
  b();
  std::vector<double> ta, tb;
  // One run of each per turn, so slow spells hit both series.
  for (int i = 0; i < runs; ++i) {
    ta.push_back(seconds_of(a));
    tb.push_back(seconds_of(b));
  }
  return {median(ta), median(tb)};
}

// Runs a program; returns its exit status and, when asked, the number of lines it printed.
int run_program(const std::vector<std::string>& argv, size_t* lines = nullptr) {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; the strings in argv outlive the child's start.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  // A pipe is made only when lines are counted; 127 if it cannot be made.
  if (lines && pipe(fds) != 0) return 127;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (lines) {
    // The child's standard output goes to the write end, and the child closes both original ends
    // so only its output holds the pipe open.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
  } else {
    // Output that is not counted is thrown away, so writing to the terminal is not timed.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // The p form searches PATH for args[0].
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (lines) {
    // The parent must drop its own write end, or read would never see end of file.
    close(fds[1]);
    *lines = 0;
    char buf[65536];
    ssize_t n;
    // Reads until the child closes its output; with rg -n each match is one line, so this is rg's
    // hit count. Skipped when the spawn failed.
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
      *lines += std::count(buf, buf + n, '\n');
    close(fds[0]);
  }
  // 127 for a program that could not be started, as shells report a missing command; the version
  // check in main then fails.
  if (rc != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  // 128 when the child did not exit normally, for example when killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int run_quiet(const std::vector<std::string>& argv) { return run_program(argv); }

// A ratio below 1 means ours was faster.
void report(const char* what, double ours, double base, const char* base_name) {
  std::printf("%-38s ours %8.1f ms   %-22s %8.1f ms   ratio %.2f\n", what, ours * 1e3, base_name,
              base * 1e3, ours / base);
}

}  // namespace

int main(int argc, char** argv) {
  // Without ROOT, a folder named after the process id is made and removed at the end.
  bool own = argc < 2;
  fs::path root = own ? fs::temp_directory_path() / ("files-bench-" + std::to_string(getpid()))
                      : fs::path(argv[1]);
  Tree t;
  // An existing ROOT is reused as it is; the tree line is then not printed.
  if (own || !fs::exists(root)) {
    fs::create_directories(root);
    t = generate(root);
    std::printf("tree: %zu files, %.0f MB, %zu lines with the rare token\n", t.files,
                static_cast<double>(t.bytes) / 1e6, t.rare_lines);
  }
  if (run_quiet({"rg", "--version"}) != 0 || run_quiet({"fdfind", "--version"}) != 0) {
    std::fprintf(stderr, "rg and fdfind are needed (scripts/install_deps.sh)\n");
    return 1;
  }
  const int runs = 7;
  std::string r = root.string();

  struct Search {
    const char* label;
    const char* pattern;
  } searches[] = {
      {"literal, fewer than 200 hits", kRare},
      {"literal, no hit", "nohit_qqq_zzz_777"},
      {"classes, fewer than 200 hits", "err(or)?\\s+\\d{3}"},
      {"classes, no hit", "err(or)?\\s+\\d{4}"},
  };
  for (const auto& s : searches) {
    // -uu stops rg from skipping ignored and hidden files, and the two -g globs prune the folders
    // our walk prunes.
    std::vector<std::string> rg_args = {"rg", "-uu",   "-n",      "-g", "!node_modules",
                                        "-g", "!.git", s.pattern, r};
    // The same call as timed below, made once so its counts print beside rg's line count.
    Json hits = search_in_files(s.pattern, r, "*", false, 200);
    size_t rg_lines = 0;
    run_program(rg_args, &rg_lines);
    std::printf("search '%s': %zu matches (rg %zu), %lld files scanned, truncated %s\n", s.pattern,
                static_cast<size_t>(hits["count"]), rg_lines,
                static_cast<long long>(hits["files_scanned"]),
                hits["truncated"].get<bool>() ? "true" : "false");
    // These sums include the warm-up call as well, 8 calls on each side, so the ratio still
    // compares like with like.
    double cpu_ours = 0, cpu_rg = 0;
    auto [ours, rg] = medians_of(
        runs,
        [&] {
          double before = cpu_seconds(RUSAGE_SELF);
          search_in_files(s.pattern, r, "*", false, 200);
          cpu_ours += cpu_seconds(RUSAGE_SELF) - before;
        },
        [&] {
          double before = cpu_seconds(RUSAGE_CHILDREN);
          run_quiet(rg_args);
          cpu_rg += cpu_seconds(RUSAGE_CHILDREN) - before;
        });
    std::string what = std::string("search_in_files, ") + s.label;
    report(what.c_str(), ours, rg, "rg -uu -n -g !dirs");
    // Processor time (user and system, all threads) is less swayed by other load.
    std::printf("%-38s processor time, ours / rg: %.2f\n", "", cpu_ours / cpu_rg);
  }

  Json found = find_files("*.cfg", r, 500);
  std::printf("find '*.cfg': %zu paths, truncated %s\n", static_cast<size_t>(found["count"]),
              found["truncated"].get<bool>() ? "true" : "false");
  auto [ours, fd] = medians_of(
      runs, [&] { find_files("*.cfg", r, 500); },
      [&] {
        run_quiet({"fdfind", "-HI", "-g", "*.cfg", r});
      });
  // The first function does nothing; only the second median, fdfind with both folders excluded, is
  // kept.
  double fd_pruned =
      medians_of(
          runs, [] {},
          [&] {
            run_quiet({"fdfind", "-HI", "-E", "node_modules", "-E", ".git", "-g", "*.cfg", r});
          })
          .second;
  report("find_files, whole tree walked", ours, fd, "fdfind -HI -g");
  report("  (same, fd also pruning)", ours, fd_pruned, "fdfind -HI -E dirs -g");

  // Only the folder this run made is removed; a given ROOT stays.
  if (own) fs::remove_all(root);
  return 0;
}
