#pragma once
// What the updater's tests share: a loopback server answering raw bytes per path, the
// SHA-256 of a text, and an updater whose every dependency points into a temporary folder.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/platform/standin/recording_launcher.h"
#include "tavro_agent/updater.h"

namespace tavro_agent::testing {

std::string sha256_hex(const std::string& bytes);

/// Answers each GET with the raw bytes set for its path (query ignored), 404 otherwise.
class RawRoutes {
 public:
  RawRoutes();
  void set(const std::string& path, std::string raw_response);
  /// A complete response: status 200, Content-Length, `body`.
  static std::string with_length(const std::string& body);
  /// Chunked transfer coding, no Content-Length.
  static std::string chunked(const std::string& body);
  std::string url(const std::string& path) const { return server_->url() + path; }
  int hits() const { return server_->stream_connections(); }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> routes_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::unique_ptr<RawHttpServer> server_;
};

/// An updater on "linux" (unless told otherwise) with its temporary folder, log folder,
/// executable and environment under `dir`, and a recording launcher.
struct UpdaterSetup {
  TempDir dir;
  std::shared_ptr<platform::RecordingLauncher> launcher =
      std::make_shared<platform::RecordingLauncher>();
  std::map<std::string, std::string> env;
  updater::UpdaterDeps deps(const std::string& platform = "linux");
};

}  // namespace tavro_agent::testing
