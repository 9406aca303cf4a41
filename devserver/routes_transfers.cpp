// File transfers between an operator and a machine. A token is random, names one machine and
// one direction and serves once; only that machine, through its own account, may use it.
// The console sends a file (recv_file) or asks for one (send_file) within an accepted session
// and then downloads what the machine uploaded.
#include <openssl/rand.h>

#include "impl.h"

namespace radaduv::devserver {

namespace {

// Creates and serves one-shot file transfers between the console and a machine. new_transfer
// stores a Transfer in transfers under mu. console_transfer makes one for each recv_file or
// send_file request and announces it to the machine with push. transfer is where the machine,
// through its own account, downloads the console's bytes or uploads the requested file. An upload
// that a console asked for is announced to that machine's viewers and can then be fetched through
// the uploads route by the same operator; kMaxFile is 100 × 1024 × 1024 bytes.
constexpr size_t kMaxFile = 104857600;  // the agent's own cap on what it uploads

// Encodes 24 random bytes three at a time: each group gives 24 bits, read as four 6-bit values
// from the top (shifts 18, 12, 6, 0), each picking one of the 64 characters, so a token is always
// 32 characters. Throws if OpenSSL cannot supply randomness.
std::string random_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof raw; i += 3) {  // 24 bytes: whole groups, no padding
    uint32_t v = (uint32_t{raw[i]} << 16) | (uint32_t{raw[i + 1]} << 8) | raw[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
  }
  return out;
}

// found is false when the body is multipart but has no part named file.
struct FilePart {
  bool found = false;
  std::string filename, content;
};

// The part named "file" of a multipart/form-data body; nothing when the body is not one.
std::optional<FilePart> file_part(const std::string& content_type,
                                                              const std::string& body) {
  // Example: for multipart/form-data; boundary="xy", the value after boundary= is "xy", the quotes
  // are stripped, and parts are split on --xy.
  auto b = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos)
    return std::nullopt;
  std::string boundary = content_type.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // A -- right after a delimiter marks the closing delimiter, so nothing follows it.
    if (body.compare(pos, 2, "--") == 0) break;
    size_t head_end = body.find("\r\n\r\n", pos);
    // A part's content ends at the CRLF before the next delimiter; a headers end past that point
    // means a malformed part, and the search stops.
    size_t next = body.find("\r\n" + delim, pos);
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    std::string head = body.substr(pos, head_end - pos);
    // The first part whose headers contain name="file" wins; filename is taken between filename="
    // and the next quote, and stays empty when absent.
    if (head.find("name=\"file\"") != std::string::npos) {
      std::string filename;
      if (auto f = head.find("filename=\""); f != std::string::npos) {
        size_t s0 = f + 10, s1 = head.find('"', s0);
        filename = head.substr(s0, s1 - s0);
      }
      return FilePart{true, filename, body.substr(head_end + 4, next - head_end - 4)};
    }
    // Skips the CRLF so the next iteration lands on the delimiter itself.
    pos = next + 2;
  }
  return FilePart{};
}

// RFC 6266 / 5987: an ASCII fallback and the UTF-8 name percent-encoded.
std::string attachment(const std::string& name) {
  // Builds a quoted fallback, where any byte outside printable ASCII, a quote or a backslash
  // becomes _, and a filename* value, where every byte except letters, digits and -._~ becomes
  // %XX. Example: "año.txt", where ñ is bytes C3 B1, gives "a__o.txt" and "a%C3%B1o.txt".
  std::string ascii, encoded;
  for (unsigned char ch : name) {
    ascii += (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') ? static_cast<char>(ch) : '_';
    if (std::isalnum(ch) || std::string_view("-._~").find(static_cast<char>(ch)) !=
                                std::string_view::npos) {
      encoded += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += hex;
    }
  }
  // Only an empty name leaves ascii empty, since every byte adds one character.
  if (ascii.empty()) ascii = encoded = "archivo";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

// True only for a POST to an agent transfer or to a console session's files route, the two routes
// that take file contents in the body. It parses the raw target itself, dropping the query and
// percent-decoding, so it can answer from the method and target alone.
bool DevServer::Impl::large_body(std::string_view method, std::string_view target) {
  if (method != "POST") return false;
  std::string path(target.substr(0, target.find('?')));
  auto seg = segments(percent_decode(path));
  return (seg.size() == 4 && seg[0] == "v1" && seg[1] == "agents" && seg[2] == "transfer") ||
         (seg.size() == 5 && seg[0] == "v1" && seg[1] == "console" && seg[2] == "sessions" &&
          seg[4] == "files");
}

std::string DevServer::Impl::new_transfer(const std::string& machine, bool upload,
                                          std::string bytes, std::optional<int64_t> operator_id) {
  // The token is made before mu is taken. operator_id is set only for uploads a console asked for,
  // and it marks the result as that operator's to download.
  std::string token = random_token();
  std::lock_guard<std::mutex> lock(mu);
  Transfer& t = transfers[token];
  t.machine = machine;
  t.upload = upload;
  t.bytes = std::move(bytes);
  t.operator_id = operator_id;
  return token;
}

std::optional<bool> DevServer::Impl::route_transfers(Call& c) {
  const auto& seg = c.seg;
  if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "agents" && seg[2] == "transfer") {
    // Agent transfers go through refuse with its defaults, while the console routes call it inside
    // console_transfer.
    if (auto refused = refuse(c)) return refused;
    return transfer(c, seg[3]);
  }
  if ((seg.size() == 5 && seg[0] == "v1" && seg[1] == "console" && seg[2] == "sessions" &&
       (seg[4] == "files" || seg[4] == "fetch")) ||
      (seg.size() == 4 && seg[0] == "v1" && seg[1] == "console" && seg[2] == "uploads"))
    return console_transfer(c);
  return std::nullopt;
}

bool DevServer::Impl::transfer(Call& c, const std::string& token) {
  auto& sock = c.sock;
  auto& req = c.req;
  // GET means the machine downloads bytes the console sent, and POST means it uploads; either must
  // match the direction the token was made for.
  bool upload = c.method == "POST";
  if (!upload && c.method != "GET") return detail(sock, req, 405, "Method Not Allowed");
  std::string machine = c.q.get("machine_id");
  // Without a machine_id in the query, the token's own machine_id is used.
  if (machine.empty()) machine = c.who->machine_id;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = transfers.find(token);
    // A used token, or one for the other direction, is as unknown as a made-up one.
    if (it == transfers.end() || it->second.used || it->second.upload != upload)
      return detail(sock, req, 404, "Transferencia desconocida");
    if (it->second.machine != machine)
      return detail(sock, req, 403, "La transferencia es de otro equipo");
  }
  // Ownership is checked outside mu, so the token is checked again below before it is consumed.
  if (!caller_has_machine(*c.who, machine))
    return detail(sock, req, 403, "El equipo no está registrado en esta cuenta");

  if (!upload) {
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu);
      Transfer& t = transfers[token];
      // Another request may have used the token since the first check.
      if (t.used) return detail(sock, req, 404, "Transferencia desconocida");
      t.used = true;
      // Swapping hands over the bytes and leaves the stored transfer empty.
      bytes.swap(t.bytes);
    }
    return send(sock, req, http::status::ok, bytes, "application/octet-stream");
  }
  auto part = file_part(std::string(req[http::field::content_type]), req.body());
  if (!part) return detail(sock, req, 422, "multipart body required");
  if (!part->found) return detail(sock, req, 422, "no file part");
  std::string& filename = part->filename;
  std::string& content = part->content;
  // A file over 100 MiB is refused before anything is recorded.
  if (content.size() > kMaxFile) return detail(sock, req, 413, "archivo > 100 MB");
  Json rec = Json::object();
  rec["token"] = token;
  rec["machine_id"] = machine;
  rec["filename"] = filename;
  rec["size"] = content.size();
  rec["sha256"] = sha256_hex(content);
  // The record, with size and SHA-256, is stored before the bytes are kept, so a token used in the
  // meantime still leaves that record.
  store.add_post("upload", c.who->user.id, rec);
  size_t size = content.size();
  {
    std::lock_guard<std::mutex> lock(mu);
    Transfer& t = transfers[token];
    // Same check as above: another upload may have used the token while the body was processed.
    if (t.used) return detail(sock, req, 404, "Transferencia desconocida");
    t.used = true;
    t.bytes = std::move(content);
    t.filename = filename;
    if (t.operator_id) {
      // screens[machine] is created if the machine has no stream, and the notice then reaches no
      // one.
      relay_text(screens[machine], Json({{"type", "upload"},
                                         {"token", token},
                                         {"name", filename},
                                         {"size", size}})
                                       .dump());
    }
  }
  cv.notify_all();
  return send_json(sock, req, 200, {{"ok", true}, {"size", size}});
}

bool DevServer::Impl::console_transfer(Call& c) {
  auto& sock = c.sock;
  auto& req = c.req;
  bool raw_body = c.seg[2] == "sessions" && c.seg[4] == "files";
  // Only the fetch POST has a JSON body, read below through c.body; the files POST's body is the
  // raw file.
  if (auto refused = refuse(c, c.method == "POST" && !raw_body, true)) return *refused;
  const TokenInfo& who = *c.who;

  // uploads/{token}: the operator downloads what a machine uploaded for them.
  if (c.seg[2] == "uploads") {
    if (c.method != "GET") return detail(sock, req, 405, "Method Not Allowed");
    std::string name, bytes;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = transfers.find(c.seg[3]);
      // Only finished uploads requested by this same operator are served, and any other token
      // looks nonexistent.
      if (it == transfers.end() || !it->second.upload || !it->second.used ||
          it->second.operator_id != who.user.id)
        return detail(sock, req, 404, "Archivo desconocido");
      name = it->second.filename;
      // Copied, not consumed, so the operator can download the file again.
      bytes = it->second.bytes;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "radaduv-devserver");
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, attachment(name));
    // no-store and nosniff keep the response from being cached or treated as anything but a
    // download.
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(bytes);
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    return !ec;
  }

  if (c.method != "POST") return detail(sock, req, 405, "Method Not Allowed");
  auto session = accepted_session(who, c.seg[3]);
  if (!session) return detail(sock, req, 404, "Sesión desconocida o terminada");
  const std::string& machine = session->machine;
  Json event;
  std::string token;
  // files: the body is the file and its name comes from the query; the machine will download it
  // through an upload=false transfer.
  if (raw_body) {
    std::string name = c.q.get("name");
    if (name.empty()) return detail(sock, req, 422, "Falta el nombre del archivo");
    if (req.body().size() > kMaxFile) return detail(sock, req, 413, "archivo > 100 MB");
    token = new_transfer(machine, false, req.body());
    event = {{"type", "recv_file"}, {"name", name}, {"token", token}};
  } else {
    const Json& body = *c.body;
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
        body["path"].get<std::string>().empty())
      return detail(sock, req, 422, "Escribe la ruta del archivo en el equipo");
    // fetch: an upload transfer tagged with this operator, filled when the machine posts the file
    // found at path.
    token = new_transfer(machine, true, {}, who.user.id);
    event = {{"type", "send_file"}, {"path", body["path"]}, {"token", token}};
  }
  if (!push(machine, std::move(event))) {
    std::lock_guard<std::mutex> lock(mu);
    transfers.erase(token);
    // push() queued it for a later listener: take it back, or it would arrive unannounced.
    auto& q = presence[machine].queue;
    for (auto it = q.begin(); it != q.end(); ++it)
      if (!it->in_flight && it->event.is_object() && it->event.value("token", "") == token) {
        q.erase(it);
        break;
      }
    return detail(sock, req, 409, "El equipo no está conectado");
  }
  return send_json(sock, req, 200, {{"token", token}});
}

}  // namespace radaduv::devserver
