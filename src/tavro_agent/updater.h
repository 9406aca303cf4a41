#pragma once
/// Self-update: the public manifest, the download checked against its digest, and the
/// hand-over to an external updater that replaces the running program once it has ended.
/// Plain C++ (no Qt): the start-up prompt drives it from a worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_agent/net/http.h"

namespace tavro_agent::platform {
class Launcher;
}

namespace tavro_agent::updater {

/// A newer version offered by the manifest for this platform.
struct UpdateInfo {
  std::string version;
  std::string download_url;  ///< "" when the entry had no url
  std::string sha256;        ///< "" when absent
  std::optional<std::int64_t> size;
  std::optional<std::string> notes;
};

/// Outcome of apply_update: ok means the external updater has started and the caller must end
/// the process at once; otherwise `reason` says why (Spanish, shown to the user).
struct ApplyResult {
  bool ok = false;
  std::string reason;
};

/// Compares version texts piece by piece ("." separated; the digits of each piece, in order,
/// as one unbounded integer; a piece without digits is 0; a longer list wins a tie).
/// Negative, zero or positive as `a` is older than, equal to or newer than `b`.
int compare_versions(std::string_view a, std::string_view b);

/// The transport rule for the manifest, the package and every redirect: https anywhere, plain
/// http only to a loopback host.
bool is_allowed_url(std::string_view url);

/// What the updater takes from the process and the machine. Every member left empty takes
/// its production value, so tests replace only what they observe.
struct UpdaterDeps {
  std::string backend_url;      ///< "": the configured backend
  std::string running_version;  ///< "": the build's version
  /// "windows", "macos", "linux"; unset: from base::current_os() at each call (none on any
  /// other system).
  std::optional<std::string> platform_key;
  std::filesystem::path temp_dir;    ///< "": the system's temporary folder
  std::filesystem::path executable;  ///< "": the running executable
  /// Environment lookup (APPIMAGE, ...); null: the process's environment.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::shared_ptr<platform::Launcher> launcher;  ///< null: the native launcher
  /// The manifest request; null: net::request.
  std::function<net::Response(const net::Request&)> fetch;
  /// The package download; null: net::download.
  std::function<net::Response(const net::Request&, const net::SinkFn&, const net::ProgressFn&)>
      download;
  std::optional<long> pid;        ///< the agent's process id; unset: this process
  std::filesystem::path app_dir;  ///< the updater log's folder; "": APP_DIR
};

class Updater {
 public:
  explicit Updater(UpdaterDeps deps = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// The offer when the manifest names a newer version for this platform; none on any
  /// failure (nothing is logged).
  std::optional<UpdateInfo> check_for_update(double timeout_seconds = 5) const;
  /// Downloads, verifies and hands over. `progress` (done, total) is called on the calling
  /// thread after every piece, only when the total is known.
  ApplyResult apply_update(const UpdateInfo& info, const net::ProgressFn& progress = {});
  /// "updater.log" in APP_DIR, for messages.
  std::filesystem::path updater_log_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro_agent::updater
