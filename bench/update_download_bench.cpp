// The update's download, from the in-process reference backend, up to the hand-over:
//  1. apply_update (download, digest as it writes, verification) against `curl -o FILE` then
//     `sha256sum FILE` in the same run, rounds alternated, median ratio (goal <= 1.0);
//  2. the same with the update dialog (offscreen) fed by its progress, against without it
//     (goal <= 1.05);
//  3. peak resident growth of a process applying a 256 MiB package against one applying a
//     32 MiB package (goal <= 1.2), each measured in a child process of its own.
//
//   update_download_bench [rounds] [size_mib]

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server.h"
#include "system_bench_util.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/ui/update_dialog.h"
#include "tavro_agent/updater.h"

namespace fs = std::filesystem;
using namespace tavro_agent;
using Clock = std::chrono::steady_clock;

namespace {

void make_package(const fs::path& file, long mib) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (long i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof block[0]);
  }
}

struct Backend {
  radaduv::devserver::DevServer server;
  updater::UpdateInfo offer;
  std::string url;

  static radaduv::devserver::ServerOptions options(const fs::path& package) {
    radaduv::devserver::ServerOptions opts;
    opts.port = 0;
    radaduv::devserver::Release r;
    r.platform = "linux";
    r.version = "99.0";
    r.name = "VuruzAZ_Idove.AppImage";
    r.file = package.string();
    opts.releases.push_back(r);
    return opts;
  }

  explicit Backend(const fs::path& package) : server(options(package)) {
    server.start();
    offer = check(server.url());
    url = offer.download_url;
  }

  static updater::UpdaterDeps deps(const std::string& base, const fs::path& temp) {
    updater::UpdaterDeps d;
    d.backend_url = base;
    d.running_version = "1.0";
    d.platform_key = "linux";
    d.temp_dir = temp;
    d.getenv = [](const std::string&) { return std::optional<std::string>(); };  // no AppImage
    return d;
  }

  updater::UpdateInfo check(const std::string& base) {
    updater::Updater u(deps(base, fs::temp_directory_path()));
    auto o = u.check_for_update(5);
    if (!o) {
      std::fprintf(stderr, "the backend offered no update\n");
      std::exit(2);
    }
    return *o;
  }
};

// A verified download ends, on Linux without an AppImage, in the message that says so.
void expect_verified(const updater::ApplyResult& r) {
  if (r.ok || r.reason.find("verificada") == std::string::npos) {
    std::fprintf(stderr, "apply_update: %s\n", r.reason.c_str());
    std::exit(2);
  }
}

void clear_work(const fs::path& temp) {
  for (auto& e : fs::directory_iterator(temp))
    if (e.path().filename().string().rfind("radaduv_upd_", 0) == 0) fs::remove_all(e.path());
}

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long current_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Child mode: one apply of a package of `mib` MiB; prints the growth of the peak in KiB.
int rss_child(long mib, const fs::path& temp) {
  const fs::path package = temp / ("package-" + std::to_string(mib));
  make_package(package, mib);
  Backend b(package);
  updater::Updater u(Backend::deps(b.server.url(), temp));
  const long before = current_rss_kb();
  expect_verified(u.apply_update(b.offer, [](std::uint64_t, std::uint64_t) {}));
  const long peak = max_rss_kb();
  clear_work(temp);
  fs::remove(package);
  std::printf("%ld\n", peak - before);
  return 0;
}

long run_rss_child(const char* self, long mib, const fs::path& temp) {
  std::string cmd =
      std::string("'") + self + "' --rss " + std::to_string(mib) + " '" + temp.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  long kb = -1;
  if (!p || std::fscanf(p, "%ld", &kb) != 1) kb = -1;
  if (p) pclose(p);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  base::logger("updater")->set_level(spdlog::level::warn);
  if (argc == 4 && std::string(argv[1]) == "--rss") return rss_child(std::atol(argv[2]), argv[3]);

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long mib = argc > 2 ? std::max(1L, std::atol(argv[2])) : 256;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int qt_argc = 1;
  QApplication app(qt_argc, argv);

  const fs::path temp = fs::temp_directory_path() / ("update-bench-" + std::to_string(getpid()));
  fs::create_directories(temp);
  const fs::path package = temp / "package";
  make_package(package, mib);
  Backend b(package);
  updater::Updater u(Backend::deps(b.server.url(), temp));
  const fs::path curl_out = temp / "curl-out";

  long progress_calls = 0;
  auto apply_plain = [&] {
    expect_verified(
        u.apply_update(b.offer, [&](std::uint64_t, std::uint64_t) { ++progress_calls; }));
    clear_work(temp);
  };
  auto curl_then_sum = [&] {
    bench::run_quiet({"sh", "-c",
                      "curl -sf -o '" + curl_out.string() + "' '" + b.url + "' && sha256sum '" +
                          curl_out.string() + "'"});
    fs::remove(curl_out);
  };
  ui::UpdateStepDeps deps;
  deps.apply = [&](const updater::UpdateInfo& info, const net::ProgressFn& progress) {
    return u.apply_update(info, progress);
  };
  deps.log_path = [&] { return u.updater_log_path(); };
  deps.running_version = "1.0";
  deps.success_close = std::chrono::milliseconds(0);
  deps.failure_close = std::chrono::milliseconds(0);
  long shown = 0;
  deps.on_progress_shown = [&](ui::UpdateDialog&) { ++shown; };
  auto apply_with_dialog = [&] {
    ui::show_update(deps, b.offer);
    clear_work(temp);
  };

  apply_plain();  // warm the page cache and the connection set-up
  progress_calls = 0;
  auto medians =
      bench::interleaved_medians_ms(rounds, {curl_then_sum, apply_plain, apply_with_dialog});
  std::printf("package %ld MiB, %d rounds alternated (medians)\n", mib, rounds);
  std::printf("  curl -o FILE && sha256sum FILE    %8.1f ms\n", medians[0]);
  std::printf("  apply_update up to the hand-over  %8.1f ms  ratio %.3f (goal <= 1.0)\n",
              medians[1], medians[1] / medians[0]);
  std::printf(
      "  the same with the dialog          %8.1f ms  ratio %.3f to without (goal <= 1.05)\n",
      medians[2], medians[2] / medians[1]);
  std::printf("  progress callbacks per download %ld, dialog updates per download %ld\n",
              progress_calls / rounds, shown / rounds);

  // A few hundred KiB of the figure is the allocator's noise: the median of three children.
  auto median_child = [&](long size) {
    std::vector<long> kb;
    for (int i = 0; i < 3; ++i) kb.push_back(run_rss_child(argv[0], size, temp));
    std::sort(kb.begin(), kb.end());
    return kb[1];
  };
  const long small_kb = median_child(32);
  const long large_kb = median_child(256);
  if (small_kb > 0 && large_kb >= 0)
    std::printf(
        "peak resident growth (median of 3): 32 MiB %ld KiB, 256 MiB %ld KiB, ratio %.2f (goal <= "
        "1.2)\n",
        small_kb, large_kb, double(large_kb) / double(small_kb));
  else
    std::printf("peak resident growth: not measured (32 MiB %ld, 256 MiB %ld)\n", small_kb,
                large_kb);
  b.server.stop();
  fs::remove_all(temp);
  return 0;
}
