// The test control API (loopback peers only, with `control` set).
#include "impl.h"

namespace radaduv::devserver {

// Decodes the standard alphabet by adding 6 bits per character and emitting a byte whenever 8 or
// more are held. For "TWE=": T(19) and W(22) give 12 bits and emit (1238>>4)&0xff = 77, "M"; E(4)
// gives 10 bits and emits 97, "a"; then "=" ends the text with "Ma".
std::optional<std::string> base64_decode(const std::string& in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=')  // padding ends the text
      return in.find_first_not_of('=', i) == std::string::npos ? std::optional(out) : std::nullopt;
    else return std::nullopt;
    // Bits shifted off the top of acc are never read, because each byte masks only the bits just
    // completed. Fewer than 8 bits left over at the end are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

namespace {

// The `_image` of a posted chat result that carries a PNG, else none.
const Json* png_image(const Json& body) {
  // Returns a pointer into body, which stays valid only while body lives. The MIME type must be
  // exactly "image/png" and the image a string.
  const Json* result = body.is_object() && body.contains("result") ? &body["result"] : nullptr;
  if (!result || !result->is_object() || !result->contains("_image") ||
      !(*result)["_image"].is_string() || result->value("_mime", "") != "image/png")
    return nullptr;
  return &(*result)["_image"];
}

}  // namespace

// Routes /control/... by seg[1]. A body that body_json cannot parse gets 422 before any route is
// matched, and parts of this router call body->value, which needs an object.
bool DevServer::Impl::control(tcp::socket& sock, const Req& req, const std::string& method,
                              const std::vector<std::string>& seg) {
  std::string what = seg.size() > 1 ? seg[1] : "";
  auto body = body_json(req);
  if (!body) return detail(sock, req, 422, "invalid JSON body");
  if (method == "POST" && what == "script") {
    push_script(*body);
    return send_json(sock, req, 200, {{"ok", true}});
  }
  if (method == "GET" && what == "posted") return send_json(sock, req, 200, posted());
  if (method == "GET" && (what == "image" || what == "last_image")) {
    // image?index=N: the picture of the Nth posted chat tool result, as the model would see
    // it; last_image: that of the newest result that carries one.
    auto results = store.posts("tool_result");
    const Json* image = nullptr;
    if (what == "image") {
      // index comes from the query string. A missing, non-numeric, negative or out-of-range index
      // all give 404.
      auto index = to_int(parse_target(std::string(req.target())).get("index"));
      if (!index || *index < 0 || static_cast<size_t>(*index) >= results.size())
        return detail(sock, req, 404, "no such tool result");
      image = png_image(results[static_cast<size_t>(*index)]);
      if (!image) return detail(sock, req, 404, "that result carries no PNG image");
    } else {
      // Walks the results from newest to oldest and stops at the first one that carries a PNG.
      for (auto it = results.rbegin(); it != results.rend() && !image; ++it) image = png_image(*it);
      if (!image) return detail(sock, req, 404, "no posted result carries a PNG image");
    }
    auto png = base64_decode(image->get<std::string>());
    if (!png) return detail(sock, req, 422, "the image is not valid Base64");
    return send(sock, req, http::status::ok, *png, "image/png");
  }
  if (method == "GET" && what == "turns") return send_json(sock, req, 200, turns());
  if (method == "GET" && what == "listeners") return send_json(sock, req, 200, listeners_json());
  if (method == "GET" && what == "presence" && seg.size() == 3 && seg[2] == "listeners")
    return send_json(sock, req, 200, live_listeners_json());
  if (method == "POST" && what == "revoke") {
    std::string machine = body->is_object() ? body->value("machine_id", "") : "";
    if (machine.empty()) return detail(sock, req, 422, "machine_id required");
    return send_json(sock, req, 200, {{"revoked", revoke(machine)}});
  }
  if (method == "POST" && what == "presence" && seg.size() == 3 && seg[2] == "drop")
    return send_json(sock, req, 200, {{"dropped", drop(body->value("machine_id", ""))}});
  if (method == "POST" && what == "presence" && seg.size() == 2) {
    // `event`: an object goes as one data event, a string as raw bytes on the stream.
    std::string machine = body->value("machine_id", "");
    // A missing event is pushed as an empty object. The push reply reports whether the machine
    // took it.
    Json ev = body->contains("event") ? (*body)["event"] : Json::object();
    bool delivered = push(machine, ev);
    return send_json(sock, req, 200, {{"delivered", delivered}});
  }
  if (what == "stream" && seg.size() >= 3) {
    // /control/stream/{machine}: its state; .../frame: the last frame; .../drop: close it.
    const std::string& machine = seg[2];
    std::string sub = seg.size() > 3 ? seg[3] : "";
    if (method == "GET" && sub.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      return send_json(sock, req, 200, stream_json(machine));
    }
    if (method == "GET" && sub == "frame") {
      std::string frame;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = screens.find(machine);
        // The frame is copied under the lock and sent after it is released, so a slow client does
        // not hold mu.
        if (it != screens.end()) frame = it->second.last_frame;
      }
      if (frame.empty()) return detail(sock, req, 404, "no frame");
      return send(sock, req, http::status::ok, frame, "image/jpeg");
    }
    if (method == "POST" && sub == "drop")
      return send_json(sock, req, 200, {{"dropped", drop_screen(machine)}});
  }
  if (method == "POST" && what == "transfers" && seg.size() == 3 &&
      (seg[2] == "offer" || seg[2] == "expect")) {
    // {"machine_id", "text"}: offer the text's bytes to the machine, or expect its upload.
    std::string machine = body->value("machine_id", "");
    if (machine.empty()) return detail(sock, req, 422, "machine_id required");
    // Only an offer carries text bytes; an expect starts empty and waits for the machine's upload.
    std::string token = new_transfer(machine, seg[2] == "expect",
                                     seg[2] == "offer" ? body->value("text", "") : "");
    return send_json(sock, req, 200, {{"token", token}});
  }
  if (method == "GET" && what == "transfers" && seg.size() == 4 && seg[3] == "uploaded") {
    std::lock_guard<std::mutex> lock(mu);
    auto it = transfers.find(seg[2]);
    // Bytes are served only from an upload transfer that has already been used.
    if (it == transfers.end() || !it->second.upload || !it->second.used)
      return detail(sock, req, 404, "no upload");
    return send(sock, req, http::status::ok, it->second.bytes, "application/octet-stream");
  }
  if (method == "POST" && what == "manifest") {
    std::lock_guard<std::mutex> lock(mu);
    // The manifest is replaced whole. release_of is cleared so manifest_for no longer rewrites
    // URLs for packages published before this call.
    manifest = *body;
    release_of.clear();
    return send_json(sock, req, 200, {{"ok", true}});
  }
  if (method == "POST" && what == "fail") {
    // Defaults: status 500, body {"detail":"injected"}, count 1. add_fault raises any count below
    // 1 to 1.
    add_fault(body->value("method", ""), body->value("path", ""), body->value("status", 500),
              body->contains("body") ? (*body)["body"] : Json{{"detail", "injected"}},
              body->value("count", 1));
    return send_json(sock, req, 200, {{"ok", true}});
  }
  if (method == "POST" && what == "users") {
    if (!(*body)["email"].is_string() || !(*body)["password"].is_string())
      return detail(sock, req, 422, "email and password required");
    store.upsert_user((*body)["email"].get<std::string>(), (*body)["password"].get<std::string>());
    return send_json(sock, req, 200, {{"ok", true}});
  }
  // The release routes (downloads log, publishing) are tried last; anything they do not claim gets
  // 404.
  if (auto answered = control_releases(sock, req, method, what, *body)) return *answered;
  return detail(sock, req, 404, "Not Found");
}

void DevServer::Impl::push_script(Json s) {
  {
    std::lock_guard<std::mutex> lock(mu);
    scripts.push_back(std::move(s));
  }
}

void DevServer::Impl::add_fault(const std::string& method, const std::string& path, int status,
                                Json body, int count) {
  std::lock_guard<std::mutex> lock(mu);
  faults.push_back(Fault{method, path, status, std::move(body), std::max(1, count)});
}

Json DevServer::Impl::posted() {
  Json out = Json::object();
  // Each stored post kind goes under its plural key as an array, in the order store.posts gives.
  for (auto [key, kind] : {std::pair{"tool_results", "tool_result"},
                           {"metrics", "metrics"},
                           {"registrations", "register"},
                           {"handshakes", "handshake"},
                           {"agent_results", "agent_result"},
                           {"approvals", "approval"},
                           {"uploads", "upload"}}) {
    Json arr = Json::array();
    for (auto& b : store.posts(kind)) arr.push_back(std::move(b));
    out[key] = std::move(arr);
  }
  // Store reads happen before the lock; only the in-memory repeat counters and the refused list
  // are read under mu.
  std::lock_guard<std::mutex> lock(mu);
  out["agent_results_repeated"] = Json::object();
  for (const auto& [id, n] : result_repeats) out["agent_results_repeated"][id] = n;
  out["approvals_repeated"] = Json::object();
  for (const auto& [id, n] : approval_repeats) out["approvals_repeated"][id] = n;
  out["refused"] = Json(refused_posts);
  return out;
}

Json DevServer::Impl::turns() {
  std::lock_guard<std::mutex> lock(mu);
  return Json(turn_log);
}

}  // namespace radaduv::devserver
