// Releases: the public update manifest and the packages it names, each sent the way its
// release asks (whole, chunked, cut short, slowly, or redirected), and a log of every request.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>

#include "impl.h"

namespace radaduv::devserver {
namespace {

// Both the route prefix for packages and the start of each manifest URL.
constexpr const char* kDownload = "/download/";
constexpr size_t kPiece = 1 << 20;  // large pieces: a big package streams at full speed

// A plain file name: no folder parts, nothing a URL path or header could misread.
bool plain_name(const std::string& n) {
  // "manifest.json" is refused because /download/manifest.json is matched by route_releases before
  // any package name. The 255 limit and the rejected characters keep the name a single path
  // segment.
  if (n.empty() || n.size() > 255 || n == "." || n == ".." || n == "manifest.json") return false;
  for (unsigned char ch : n)
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\') return false;
  return true;
}

bool has_control_chars(const std::string& s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// Keeps only RFC 3986 unreserved bytes and writes every other byte as %XX in uppercase hex, so "a
// b.zip" becomes "a%20b.zip".
std::string escape_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string to_hex(const unsigned char* p, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// Nanosecond modification time. send_package compares it exactly with the value stored at publish
// to notice a file that was changed.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Owns one descriptor and closes it when destroyed; a negative value owns nothing. Copying is
// deleted so the descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Digest {
 public:
  // A failure to create or start the SHA-256 context throws runtime_error, which publish's callers
  // do not turn into a 400.
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 no disponible");
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalizes the context, so it is called once, after the last add.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return to_hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes all of it, waiting while the socket's buffer is full; false when the peer went away.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full non-blocking buffer waits up to 30 s for room. A timeout or poll error counts as a
      // vanished peer.
      pollfd w{fd, POLLOUT, 0};
      if (::poll(&w, 1, 30000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads bytes [off, off + n) of a package: a view of its bytes or of `buf` filled from the file.
std::optional<std::string_view> piece(const Package& p, int fd, uint64_t off, size_t n,
                                      std::string& buf) {
  // A package held in memory is served as a view into its shared bytes with no copy. A file is
  // read with pread into buf, so the view is valid only until buf changes.
  if (p.bytes) return std::string_view(*p.bytes).substr(off, n);
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(off + got));
    if (k < 0 && errno == EINTR) continue;
    // A read that returns 0 before n bytes ends the piece as a failure rather than sending a short
    // piece.
    if (k <= 0) return std::nullopt;  // the file shrank under us
    got += static_cast<size_t>(k);
  }
  return std::string_view(buf);
}

const std::set<std::string>& platforms() {
  static const std::set<std::string> keys{"windows", "macos", "linux"};
  return keys;
}

const std::set<std::string>& deliveries() {
  static const std::set<std::string> kinds{"length", "chunked", "truncated", "paced", "redirect"};
  return kinds;
}

}  // namespace

// Checks the release, works out size and digest, and registers the package under mu. Every check
// throws invalid_argument, which control_releases answers with 400.
Json DevServer::Impl::publish(Release r, std::shared_ptr<const Package> same) {
  if (!platforms().count(r.platform))
    throw std::invalid_argument("Plataforma desconocida: \"" + r.platform +
                                "\" (se espera windows, macos o linux)");
  if (r.version.empty()) throw std::invalid_argument("Falta la versión del paquete");
  if (r.name.empty() && r.file) r.name = std::filesystem::path(*r.file).filename().string();
  if (!plain_name(r.name))
    throw std::invalid_argument("Nombre de paquete no válido: \"" + r.name +
                                "\" (debe ser un nombre de fichero sin carpetas)");
  if (!deliveries().count(r.delivery))
    throw std::invalid_argument("Entrega desconocida: \"" + r.delivery +
                                "\" (length, chunked, truncated, paced o redirect)");
  // The URL is copied raw into a Location header, so control characters would break the header.
  if (r.delivery == "redirect" && (r.redirect_url.empty() || has_control_chars(r.redirect_url)))
    throw std::invalid_argument("La entrega redirect necesita una redirect_url válida");
  // Allowed ranges: pace_ms 0 to 10000 and pace_bytes 1 to 67108864 (64 MiB).
  if (r.pace_ms.count() < 0 || r.pace_ms.count() > 10000 || r.pace_bytes < 1 ||
      r.pace_bytes > (64 << 20))
    throw std::invalid_argument("pace_ms debe estar entre 0 y 10000 y pace_bytes entre 1 y 64 MiB");
  if (r.truncate_at && *r.truncate_at < 0)
    throw std::invalid_argument("truncate_at no puede ser negativo");
  if (r.sha256 && !r.sha256->is_string() && !r.sha256->is_null())
    throw std::invalid_argument("sha256 debe ser un texto o null");

  auto p = std::make_shared<Package>();
  // Republishing shares the earlier bytes, digest and mtime and keeps its file path. Any new data
  // is discarded, so the content cannot drift from the digest.
  if (same) {
    p->bytes = same->bytes;
    p->size = same->size;
    p->sha256 = same->sha256;
    p->mtime_ns = same->mtime_ns;
    r.file = same->release.file;
    r.data.clear();
  } else if (r.file) {
    // The file is read once in 1 MiB pieces to get its size and digest, then closed; only its
    // mtime and absolute path are kept for later sends.
    Fd fd(::open(r.file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
      throw std::invalid_argument("No se puede leer el paquete " + *r.file + ": " +
                                  std::strerror(errno));
    if (!S_ISREG(st.st_mode))
      throw std::invalid_argument("El paquete " + *r.file + " no es un fichero normal");
    Digest d;
    std::string buf(kPiece, '\0');
    uint64_t total = 0;
    for (;;) {
      ssize_t k = ::read(fd.get(), buf.data(), buf.size());
      if (k < 0 && errno == EINTR) continue;
      if (k < 0)
        throw std::invalid_argument("No se puede leer el paquete " + *r.file + ": " +
                                    std::strerror(errno));
      if (k == 0) break;
      d.add(buf.data(), static_cast<size_t>(k));
      total += static_cast<uint64_t>(k);
    }
    p->size = total;
    p->sha256 = d.hex();
    p->mtime_ns = mtime_ns(st);
    // The path is stored as absolute so later opens do not depend on the working directory.
    r.file = std::filesystem::absolute(*r.file).string();
  } else {
    Digest d;
    d.add(r.data.data(), r.data.size());
    p->sha256 = d.hex();
    p->size = r.data.size();
    p->bytes = std::make_shared<const std::string>(std::move(r.data));
    r.data.clear();
  }
  p->release = std::move(r);
  const Release& s = p->release;

  // The URL here is relative. manifest_for and control_releases prefix it with the server's base
  // URL.
  Json entry = {{"version", s.version},
                {"url", kDownload + escape_segment(s.name)},
                {"sha256", p->sha256},
                {"size", p->size}};
  // A given sha256 overrides the computed one: null removes the field and a string replaces it.
  // Size is always the real one.
  if (s.sha256) {
    if (s.sha256->is_null())
      entry.erase("sha256");
    else
      entry["sha256"] = *s.sha256;
  }
  if (!s.notes.empty()) entry["notes"] = s.notes;
  std::lock_guard<std::mutex> lock(mu);
  // A second release under the same name replaces the package, and each platform points at one
  // release.
  packages[s.name] = p;
  if (!manifest.is_object()) manifest = Json::object();
  manifest[s.platform] = entry;
  release_of[s.platform] = s.name;
  return entry;
}

// Prefers the address the client actually reached, so the URL works from that client. A v4-mapped
// IPv6 address becomes plain IPv4, and a literal IPv6 host is put in brackets. Without a socket it
// uses opts.host and bound_port.
std::string DevServer::Impl::base_url(tcp::socket* sock) {
  beast::error_code ec;
  tcp::endpoint local;
  if (sock) local = sock->local_endpoint(ec);
  std::string host = opts.host;
  uint16_t port = bound_port;
  if (sock && !ec) {
    auto a = local.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    host = a.to_string();
    port = local.port();
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

Json DevServer::Impl::manifest_for(tcp::socket& sock) {
  std::string base = base_url(&sock);
  std::lock_guard<std::mutex> lock(mu);
  Json m = manifest;
  // Only platforms published through publish get their URL rewritten. Entries set wholesale by
  // /control/manifest keep the URLs they were given.
  for (const auto& [platform, name] : release_of) {
    if (!m.is_object() || !m.contains(platform) || !m[platform].is_object()) continue;
    m[platform]["url"] = base + kDownload + escape_segment(name);
  }
  return m;
}

size_t DevServer::Impl::log_download(const Call& c) {
  std::optional<std::string> name;
  // The name is null for the manifest request and is taken raw, without percent-decoding.
  if (c.q.path != "/download/manifest.json") name = c.q.path.substr(std::strlen(kDownload));
  Json headers = Json::object();
  for (const auto& f : c.req) {
    std::string key(f.name_string());
    // Header names are lowercased and repeated headers are joined with ", ", so "Range" and
    // "range" land in one entry.
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value(f.value());
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + value;
    else
      headers[key] = value;
  }
  Json rec = {{"method", c.method},
              {"path", c.q.path},
              {"headers", std::move(headers)},
              {"name", name ? Json(*name) : Json(nullptr)},
              {"delivery", nullptr},
              {"status", nullptr},
              {"bytes_sent", 0},
              {"completed", false}};
  std::lock_guard<std::mutex> lock(mu);
  download_log.push_back(std::move(rec));
  // The log only grows, so the returned index stays valid for update_download.
  return download_log.size() - 1;
}

void DevServer::Impl::update_download(size_t index, int status, uint64_t bytes, bool completed) {
  std::lock_guard<std::mutex> lock(mu);
  // at() throws for an index that was never logged instead of writing past the end.
  Json& rec = download_log.at(index);
  rec["status"] = status;
  rec["bytes_sent"] = bytes;
  rec["completed"] = completed;
}

std::optional<bool> DevServer::Impl::route_releases(Call& c) {
  if (c.method == "GET" && c.q.path == "/download/manifest.json") {
    size_t index = log_download(c);
    std::string body = manifest_for(c.sock).dump();
    bool ok = send(c.sock, c.req, http::status::ok, body);
    // bytes_sent records the whole manifest size on success and 0 on failure.
    update_download(index, 200, ok ? body.size() : 0, ok);
    return ok;
  }
  if ((c.method == "GET" || c.method == "HEAD") && c.q.path.starts_with(kDownload)) {
    std::string name = c.q.path.substr(std::strlen(kDownload));
    // Both GET and HEAD are logged before the lookup, so failed requests appear in the log too.
    return send_package(c, name, log_download(c));
  }
  return std::nullopt;
}

// Writes raw HTTP straight to the native socket so each delivery can control framing, pacing and
// the close. The return value says whether the connection can serve another request.
bool DevServer::Impl::send_package(Call& c, const std::string& name, size_t index) {
  std::shared_ptr<const Package> p;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = packages.find(name);
    if (it != packages.end()) p = it->second;
  }
  auto fail = [&](int status, const std::string& text) {
    bool ok = detail(c.sock, c.req, status, text);
    update_download(index, status, 0, ok);
    return ok;
  };
  if (!p) return fail(404, "No existe el paquete " + name);
  const Release& r = p->release;
  {
    std::lock_guard<std::mutex> lock(mu);
    download_log[index]["delivery"] = r.delivery;
  }
  const int sock = c.sock.native_handle();
  const bool keep = c.req.keep_alive();
  std::string head = "HTTP/1.1 ";
  // Called right after the status line is appended, so these headers always follow it.
  auto common = [&] {
    head += "Server: radaduv-devserver\r\nCache-Control: no-store\r\n";
  };

  if (r.delivery == "redirect") {
    head += "302 Found\r\n";
    common();
    head += "Location: " + r.redirect_url + "\r\nContent-Length: 0\r\n";
    head += keep ? "\r\n" : "Connection: close\r\n\r\n";
    bool ok = send_all(sock, head.data(), head.size());
    update_download(index, 302, 0, ok);
    // The redirect body is empty, so the connection can be kept only when the client asked for
    // keep-alive.
    return ok && keep;
  }

  std::optional<Fd> fd;
  // File packages are opened again on every request.
  if (!p->bytes) {
    fd.emplace(::open(r.file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0)
      return fail(500, "No se puede leer el paquete " + name + ": " + std::strerror(errno));
    // The digest in the manifest is of the bytes published: never send others under it.
    if (static_cast<uint64_t>(st.st_size) != p->size || mtime_ns(st) != p->mtime_ns)
      return fail(500, "El paquete " + name +
                           " ha cambiado en disco desde que se publicó; publícalo de nuevo");
  }

  const bool chunked = r.delivery == "chunked";
  const bool truncated = r.delivery == "truncated";
  const bool paced = r.delivery == "paced";
  // What a cut-short delivery announces, and the bytes it sends before closing.
  uint64_t announced = truncated ? std::max<uint64_t>(p->size, 1) : p->size;
  uint64_t to_send = p->size;
  if (truncated)
    to_send = std::min<uint64_t>(r.truncate_at ? static_cast<uint64_t>(*r.truncate_at) : p->size / 2,
                                 announced - 1);
  head += "200 OK\r\n";
  common();
  head += "Content-Type: application/octet-stream\r\n";
  // A chunked release to an HTTP/1.0 client sends neither Transfer-Encoding nor Content-Length, so
  // only the close marks the end.
  if (chunked && c.req.version() >= 11)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!chunked)
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
  // An HTTP/1.0 client gets a chunked package as a body that ends with the connection.
  bool close_after = !keep || truncated || (chunked && c.req.version() < 11);
  head += close_after ? "Connection: close\r\n\r\n" : "\r\n";
  if (!send_all(sock, head.data(), head.size())) {
    update_download(index, 200, 0, false);
    return false;
  }
  // HEAD stops after the headers and is logged as completed with 0 bytes.
  if (c.method == "HEAD") {
    update_download(index, 200, 0, true);
    return !close_after;
  }

  // Each write is pace_bytes when paced, 64 KiB per chunk when chunked, and 1 MiB otherwise.
  const size_t step = paced ? static_cast<size_t>(r.pace_bytes) : chunked ? 65536 : kPiece;
  std::string buf;
  uint64_t sent = 0;
  bool ok = true;
  while (ok && sent < to_send && !stopping) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(step, to_send - sent));
    auto bytes = piece(*p, fd ? fd->get() : -1, sent, n, buf);
    if (!bytes) {
      ok = false;
      break;
    }
    if (chunked && c.req.version() >= 11) {
      char size_line[32];
      int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      ok = send_all(sock, size_line, static_cast<size_t>(k)) &&
           send_all(sock, bytes->data(), n) && send_all(sock, "\r\n", 2);
    } else {
      ok = send_all(sock, bytes->data(), n);
    }
    if (!ok) break;
    sent += n;
    // Progress is logged after every piece, so /control/downloads shows partial transfers as they
    // happen.
    update_download(index, 200, sent, false);
    if (paced && sent < to_send) {
      std::unique_lock<std::mutex> lock(mu);
      // The pause between pieces ends early when stopping is set. There is no pause after the last
      // piece.
      cv.wait_for(lock, r.pace_ms, [&] { return stopping.load(); });
    }
  }
  // The terminating zero-size chunk goes out only after every byte, so an aborted chunked transfer
  // stays visibly incomplete.
  if (ok && chunked && c.req.version() >= 11 && sent == to_send)
    ok = send_all(sock, "0\r\n\r\n", 5);
  // A truncated delivery never counts as whole, because sent is always below announced.
  bool whole = ok && sent == announced && !stopping;
  update_download(index, 200, sent, whole);
  // Shutting the socket makes the client see the end of data before the announced length.
  if (truncated) ::shutdown(sock, SHUT_RDWR);
  return whole && !close_after;
}

// Handles /control/downloads and /control/release and gives nullopt for any other path, so control
// can fall through to its 404.
std::optional<bool> DevServer::Impl::control_releases(tcp::socket& sock, const Req& req,
                                                      const std::string& method,
                                                      const std::string& what, const Json& body) {
  if (method == "GET" && what == "downloads") {
    std::lock_guard<std::mutex> lock(mu);
    return send_json(sock, req, 200, Json(download_log));
  }
  if (!(method == "POST" && what == "release")) return std::nullopt;
  if (!body.is_object()) return detail(sock, req, 400, "Se espera un objeto JSON");
  // A missing key leaves out unchanged and gives true; a non-string value gives false and the
  // request gets 400.
  auto text = [&](const char* key, std::string& out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_string()) return false;
    out = body[key].get<std::string>();
    return true;
  };
  Release r;
  std::shared_ptr<const Package> old;
  std::string name = body.value("name", "");
  if (body.contains("name") && body["name"].is_string()) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = packages.find(name);
    if (it != packages.end()) old = it->second;
  }
  // Without `data`, an existing package is published again with the fields given changed.
  if (!body.contains("data") && old) r = old->release;
  if (!text("platform", r.platform) || !text("version", r.version) || !text("notes", r.notes) ||
      !text("name", r.name) || !text("delivery", r.delivery) ||
      !text("redirect_url", r.redirect_url))
    return detail(sock, req, 400,
                  "platform, version, notes, name, delivery y redirect_url deben ser textos");
  // A name is required in the body even when republishing, and an empty string is refused.
  if (!body.contains("name") || r.name.empty())
    return detail(sock, req, 400, "Falta el nombre del paquete (name)");
  if (body.contains("sha256")) r.sha256 = body["sha256"];
  // Only JSON integers are accepted; the ranges are checked in publish.
  for (const char* key : {"pace_ms", "pace_bytes", "truncate_at"}) {
    if (!body.contains(key)) continue;
    if (!body[key].is_number_integer())
      return detail(sock, req, 400, std::string(key) + " debe ser un número entero");
    int64_t v = body[key].get<int64_t>();
    if (std::string(key) == "pace_ms") r.pace_ms = std::chrono::milliseconds(v);
    else if (std::string(key) == "pace_bytes") r.pace_bytes = v;
    else r.truncate_at = v;
  }
  if (body.contains("data")) {
    if (!body["data"].is_string()) return detail(sock, req, 400, "data debe ser Base64");
    auto bytes = base64_decode(body["data"].get<std::string>());
    if (!bytes) return detail(sock, req, 400, "data no es Base64 válido");
    r.data = std::move(*bytes);
    // New data always replaces any file path from the old release, so publish hashes these bytes.
    r.file.reset();
  } else if (!old) {
    return detail(sock, req, 400, "Falta el contenido del paquete (data, en Base64)");
  }
  try {
    // Without new bytes, those published before keep their digest: nothing is read again.
    bool again = !body.contains("data") && old;
    Json entry = publish(std::move(r), again ? old : nullptr);
    // The reply's URL is made absolute with the address this client reached, while the stored
    // manifest keeps the relative form.
    entry["url"] = base_url(&sock) + entry["url"].get<std::string>();
    return send_json(sock, req, 200, entry);
  } catch (const std::invalid_argument& e) {
    return detail(sock, req, 400, e.what());
  }
}

}  // namespace radaduv::devserver
