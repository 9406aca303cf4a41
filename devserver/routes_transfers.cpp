// File transfers between an operator and a machine, under transfer tokens.
#include "impl.h"

namespace radaduv::devserver {

std::optional<bool> DevServer::Impl::route_transfers(Call& c) {
  const auto& seg = c.seg;
  if (!(seg.size() == 4 && seg[0] == "v1" && seg[1] == "agents" && seg[2] == "transfer"))
    return std::nullopt;
  if (auto refused = refuse(c)) return refused;
  return transfer(c.sock, c.req, *c.who, c.method, seg[3], c.q);
}

bool DevServer::Impl::transfer(tcp::socket& sock, const Req& req, const TokenInfo& who,
                               const std::string& method, const std::string& token,
                               const Query& q) {
  if (method == "GET") {
    std::optional<std::string> bytes;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = transfers.find(token);
      if (it != transfers.end()) bytes = it->second;
    }
    if (!bytes) return detail(sock, req, 404, "Unknown transfer");
    return send(sock, req, http::status::ok, *bytes, "application/octet-stream");
  }
  if (method != "POST") return detail(sock, req, 405, "Method Not Allowed");
  std::string ct(req[http::field::content_type]);
  auto b = ct.find("boundary=");
  if (ct.rfind("multipart/form-data", 0) != 0 || b == std::string::npos)
    return detail(sock, req, 422, "multipart body required");
  std::string boundary = ct.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string& body = req.body();
  std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    size_t head_end = body.find("\r\n\r\n", pos);
    size_t next = body.find("\r\n" + delim, pos);
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    std::string head = body.substr(pos, head_end - pos);
    std::string content = body.substr(head_end + 4, next - head_end - 4);
    auto fname = head.find("filename=\"");
    if (head.find("name=\"file\"") != std::string::npos) {
      std::string filename;
      if (fname != std::string::npos) {
        size_t s0 = fname + 10, s1 = head.find('"', s0);
        filename = head.substr(s0, s1 - s0);
      }
      Json rec = Json::object();
      rec["token"] = token;
      rec["machine_id"] = q.get("machine_id");
      rec["filename"] = filename;
      rec["size"] = content.size();
      rec["sha256"] = sha256_hex(content);
      store.add_post("upload", who.user.id, rec);
      {
        std::lock_guard<std::mutex> lock(mu);
        uploads[token] = content;
      }
      return send_json(sock, req, 200, {{"ok", true}, {"size", content.size()}});
    }
    pos = next + 2;
  }
  return detail(sock, req, 422, "no file part");
}

}  // namespace radaduv::devserver
