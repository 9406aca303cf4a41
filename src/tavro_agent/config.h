#pragma once
/// Where the agent keeps its files and which backend it talks to. Loaded once per process,
/// when first needed; later changes of the environment have no effect.

#include <filesystem>
#include <functional>
#include <string>

namespace tavro_agent {

struct Config {
  std::filesystem::path app_dir;                ///< per-user data directory (created at load)
  std::filesystem::path identity_file;          ///< app_dir / "agent.json"
  std::filesystem::path program_data_dir;       ///< machine-wide data directory (not created)
  std::filesystem::path machine_identity_file;  ///< program_data_dir / "agent.json"
  std::string backend_url;                      ///< RADADUV_BACKEND, or the build's default
  std::filesystem::path app_root;               ///< the folder of the running executable
  std::filesystem::path bin_dir;                ///< app_root / "bin"
};

/// Computes the configuration from an environment lookup (pure; `home` is the user's home).
Config compute_config(const std::function<const char*(const char*)>& getenv_fn,
                      const std::filesystem::path& home, const std::filesystem::path& app_root,
                      bool windows);

/// The process's configuration.
const Config& config();

const std::filesystem::path& APP_DIR();
const std::filesystem::path& IDENTITY_FILE();
const std::filesystem::path& PROGRAM_DATA_DIR();
const std::filesystem::path& MACHINE_IDENTITY_FILE();
const std::string& BACKEND_URL();
const std::filesystem::path& BIN_DIR();

/// The built-in vendor endpoint used when RADADUV_BACKEND is not set.
const char* default_backend_url();

/// Tests: recompute from the current environment (the process's config is otherwise fixed).
void reload_config_for_testing();

}  // namespace tavro_agent
