/*
 * Decides where the agent keeps its files and which backend URL it uses. compute_config is a pure
 * function of an injected getenv, a home folder and the executable's folder, which lets it be
 * tested. load feeds it the real environment and creates the per-user folder. config() computes
 * the record on first use and caches it under a mutex, and the path accessors return references
 * into that cached record.
 */
#include "tavro_agent/config.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/executable_path.h"

#ifndef TAVRO_DEFAULT_BACKEND
// Used when the build defines no other backend.
#define TAVRO_DEFAULT_BACKEND "https://api.radaduv.example"
#endif

namespace tavro_agent {
namespace fs = std::filesystem;
namespace {

// Guards g_config: the first load and every swap done by the test reload.
std::mutex g_mu;
std::shared_ptr<const Config> g_config;

std::shared_ptr<const Config> load() {
  auto exe = platform::executable_path();
  // Relative to the executable's folder, or to the current directory when the executable path
  // cannot be found.
  auto cfg = std::make_shared<Config>(compute_config([](const char* n) { return std::getenv(n); },
                                                     platform::home_directory(),
                                                     exe.empty() ? fs::current_path() : exe.parent_path(),
                                                     base::is_win()));
  std::error_code ec;
  // The error_code overload keeps a failure to create the folder from throwing out of the first
  // config() call.
  fs::create_directories(cfg->app_dir, ec);  // best effort: writers report their own errors
  return cfg;
}

}  // namespace

const char* default_backend_url() { return TAVRO_DEFAULT_BACKEND; }

Config compute_config(const std::function<const char*(const char*)>& getenv_fn,
                      const fs::path& home, const fs::path& app_root, bool windows) {
  Config c;
  const char* local = getenv_fn("LOCALAPPDATA");
  // An empty LOCALAPPDATA counts as unset, so the folder falls back to a hidden one in the home
  // directory.
  c.app_dir = (local && *local) ? fs::path(local) / "RadadUV" : home / ".radaduv";
  c.identity_file = c.app_dir / "agent.json";
  const char* pd = getenv_fn("ProgramData");
  if (pd && *pd) {
    c.program_data_dir = fs::path(pd) / "RadadUV";
  } else {
    // Without ProgramData, Windows shares the per-user folder, while other systems use a fixed
    // system path.
    c.program_data_dir = windows ? c.app_dir : fs::path("/var/lib/radaduv");
  }
  c.machine_identity_file = c.program_data_dir / "agent.json";
  const char* backend = getenv_fn("RADADUV_BACKEND");
  // Only an unset variable falls back to the default. An empty one is used as given.
  c.backend_url = backend ? backend : TAVRO_DEFAULT_BACKEND;
  c.app_root = app_root;
  c.bin_dir = app_root / "bin";
  return c;
}

// The lock makes concurrent first callers load once. The reference stays valid because a record
// that has been replaced is retired, never freed.
const Config& config() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_config) g_config = load();
  return *g_config;
}

void reload_config_for_testing() {
  // Computed before the lock is taken, so config() callers do not wait while the folders are
  // created.
  auto fresh = load();
  std::lock_guard<std::mutex> lock(g_mu);
  // The old record stays alive: callers may still hold references into it.
  static std::vector<std::shared_ptr<const Config>> retired;
  if (g_config) retired.push_back(g_config);
  g_config = fresh;
}

// Each accessor goes through config(), so the first use of any of them triggers the load.
const fs::path& APP_DIR() { return config().app_dir; }
const fs::path& IDENTITY_FILE() { return config().identity_file; }
const fs::path& PROGRAM_DATA_DIR() { return config().program_data_dir; }
const fs::path& MACHINE_IDENTITY_FILE() { return config().machine_identity_file; }
const std::string& BACKEND_URL() { return config().backend_url; }
const fs::path& BIN_DIR() { return config().bin_dir; }

}  // namespace tavro_agent
