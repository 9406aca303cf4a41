// Releases: the public update manifest.
#include "impl.h"

namespace radaduv::devserver {

std::optional<bool> DevServer::Impl::route_releases(Call& c) {
  if (c.method == "GET" && c.q.path == "/download/manifest.json") {
    Json m;
    {
      std::lock_guard<std::mutex> lock(mu);
      m = manifest;
    }
    return send_json(c.sock, c.req, 200, m);
  }
  return std::nullopt;
}

}  // namespace radaduv::devserver
