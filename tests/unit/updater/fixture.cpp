/*
 * Helpers shared by the updater tests: a SHA-256 hex digest via OpenSSL, a loopback server that
 * answers each path with preset raw bytes, builders for length-delimited and chunked 200
 * responses, and dependencies that place every updater path under a temporary folder. RawRoutes
 * shares its mutex and route map with the server's handler through shared pointers, so set() works
 * after the server has started.
 */
#include "fixture.h"

#include <openssl/evp.h>

#include <filesystem>

namespace tavro_agent::testing {

// Returns lowercase hex, two characters per digest byte, which is 64 characters for SHA-256.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

RawRoutes::RawRoutes() {
  // The handler captures its own copies of the shared pointers, so it keeps the mutex and the map
  // alive on the server's side.
  auto mu = mu_;
  auto routes = routes_;
  server_ = std::make_unique<RawHttpServer>(
      "/", [mu, routes](const RawRequest& req, RawConnection& conn) {
        // The query string is dropped before the lookup. An unknown path gets an empty 404.
        std::string path = req.target.substr(0, req.target.find('?'));
        std::string raw;
        {
          std::lock_guard<std::mutex> lock(*mu);
          auto it = routes->find(path);
          raw = it != routes->end() ? it->second
                                    : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        conn.write(raw);
      });
}

void RawRoutes::set(const std::string& path, std::string raw_response) {
  std::lock_guard<std::mutex> lock(*mu_);
  (*routes_)[path] = std::move(raw_response);
}

std::string RawRoutes::with_length(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string RawRoutes::chunked(const std::string& body) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
      "chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  // Splits the body into 1000-byte chunks, each preceded by its length in hex. For example, 50000
  // bytes give 50 chunks of size 3e8, then the zero-length terminator.
  for (size_t i = 0; i < body.size(); i += 1000) {
    std::string piece = body.substr(i, 1000);
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

updater::UpdaterDeps UpdaterSetup::deps(const std::string& platform) {
  std::filesystem::create_directories(dir.path() / "tmp");
  std::filesystem::create_directories(dir.path() / "app");
  updater::UpdaterDeps d;
  d.backend_url = "http://127.0.0.1:9";
  d.running_version = "1.4.6";
  d.platform_key = platform;
  d.temp_dir = dir.path() / "tmp";
  d.executable = dir.path() / "install" / "radaduv";
  d.app_dir = dir.path() / "app";
  // env is read at call time, so entries added after deps() still count.
  d.getenv = [this](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  d.launcher = launcher;
  d.pid = 1;
  return d;
}

}  // namespace tavro_agent::testing
