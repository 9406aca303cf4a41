/*
 * Decides whether a newer build is on offer, downloads and verifies it, and hands it to an
 * external script that replaces the running program. check_for_update() reads the platform's entry
 * from the backend's manifest and returns an UpdateInfo only when its version is strictly newer
 * than the running one. apply_update() then checks that offer, streams the package into a private
 * work folder while hashing it, compares the SHA-256 and calls hand_over(), which writes and
 * starts the platform's script. Every injectable dependency lives in UpdaterDeps, and each Impl
 * accessor falls back to the real platform when that field is empty. Progress of all steps goes to
 * the "updater" logger, which also writes to updater.log.
 */
#include "tavro_agent/updater.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/dist_sink.h>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/platform/launcher.h"
#include "tavro_agent/platform/private_files.h"
#include "tavro_agent/platform/process_id.h"
#include "tavro_agent/updater_scripts.h"
#include "tavro_agent/version.h"

namespace tavro_agent::updater {
namespace fs = std::filesystem;

namespace {

// Windows process-creation flags, OR-ed into windows_flags by launch_windows().
constexpr unsigned long kCreateNoWindow = 0x08000000;
constexpr unsigned long kDetachedProcess = 0x00000008;
constexpr unsigned long kCreateBreakawayFromJob = 0x01000000;

// ---- versions ------------------------------------------------------------------------------

// The digits of one piece as a number without leading zeros ("" counts as 0).
std::string piece_number(std::string_view piece) {
  // Non-digit characters are dropped and leading zeros skipped, so "007" gives "7", "rc1" gives
  // "1" and "0" gives "".
  std::string digits;
  for (char c : piece) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  return digits;
}

// Splits on every dot, keeping empty pieces: "1..2" gives ["1", "", "2"] and "" gives [""].
std::vector<std::string> version_numbers(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    out.push_back(
        piece_number(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// ---- urls ----------------------------------------------------------------------------------

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  int first = -1;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == host.npos ? host.npos : dot - start);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Returns the lowercased scheme and host only; any path, query, fragment and port are dropped once
// the port is checked to be digits.
std::optional<UrlParts> split_url(std::string_view url) {
  // Spaces, controls and backslashes are read differently by different parsers: refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  size_t colon = url.find("://");
  if (colon == url.npos) return std::nullopt;
  UrlParts parts{lower_ascii(url.substr(0, colon)), {}};
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the string.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  // A bracketed IPv6 host keeps its brackets, which is why is_loopback_http() compares against
  // "[::1]".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == authority.npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != authority.npos) port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port ("host:") passes this test; a non-digit one refuses the whole URL.
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  parts.host = lower_ascii(host);
  return parts;
}

// Only plain http to localhost, [::1] or a 127.x.x.x address counts; https and every other host
// give false.
bool is_loopback_http(std::string_view url) {
  auto parts = split_url(url);
  return parts && parts->scheme == "http" &&
         (parts->host == "localhost" || parts->host == "[::1]" || is_ipv4_loopback(parts->host));
}

// Either letter case is accepted; apply_update() lowercases it before comparing with
// DigestCtx::hex().
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Converts through u8string so that the bytes are UTF-8 whatever the platform's narrow encoding
// is.
std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// ---- the updater's own log -----------------------------------------------------------------

// "updater.log": a second sink of the updater's logger only, in its own format. It opens at
// the first updater's log path; an updater with another path (a test's) moves it there. No
// file, no log: the update goes on.
std::shared_ptr<spdlog::logger> updater_logger(const fs::path& log_file) {
  // Shared by every Updater in the process and guarded by mu: one dist_sink attached once to the
  // "updater" logger, plus the path it last opened.
  static std::mutex mu;
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> file_sink;
  static fs::path current;
  auto log = base::logger("updater");
  std::lock_guard<std::mutex> lock(mu);
  if (!file_sink) {
    file_sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    log->sinks().push_back(file_sink);
  }
  // When the last open failed, the sink list is empty, so a later call with the same path tries
  // the file again.
  if (current == log_file && !file_sink->sinks().empty()) return log;
  current = log_file;
  std::error_code ec;
  fs::create_directories(log_file.parent_path(), ec);
  try {
    // set_sinks replaces any earlier file, so an updater with another log path moves the output
    // rather than adding a second file.
    file_sink->set_sinks({base::append_file_sink(log_file, "%Y-%m-%d %H:%M:%S,%e %* %v")});
  } catch (const std::exception&) {
    file_sink->set_sinks({});
  }
  return log;
}

// ---- the download --------------------------------------------------------------------------

struct DigestCtx {
  // Owns one OpenSSL SHA-256 context: created here, freed by the destructor. Copies are deleted
  // because two owners would free the context twice.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestCtx() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 unavailable");
    }
  }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
  // Two lowercase hex digits per byte, so a 32-byte SHA-256 gives the 64 characters that
  // is_hex_digest() expects.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }
};

// Prints an absent size as "None" in the apply_update log line.
std::string size_text(const std::optional<std::int64_t>& size) {
  return size ? std::to_string(*size) : "None";
}

}  // namespace

// Compares piece by piece as numbers: a piece with more digits is larger ("10" beats "9"), and
// equal lengths compare as text. When all shared pieces match, the version with more pieces is
// larger, so "1.2" orders before "1.2.0". Returns -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b) {
  auto x = version_numbers(a), y = version_numbers(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
    if (int c = x[i].compare(y[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

// https to any host passes; plain http passes only for loopback hosts.
bool is_allowed_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return is_loopback_http(url);
}

struct Updater::Impl {
  UpdaterDeps deps;

  std::string backend() const {
    std::string url = deps.backend_url.empty() ? BACKEND_URL() : deps.backend_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  std::string version() const {
    return deps.running_version.empty() ? std::string(kVersion) : deps.running_version;
  }
  std::optional<std::string> platform_key() const {
    if (deps.platform_key) return *deps.platform_key;
    switch (base::current_os()) {
      case base::Os::Windows:
        return "windows";
      case base::Os::MacOS:
        return "macos";
      case base::Os::Linux:
        return "linux";
      default:
        return std::nullopt;
    }
  }
  fs::path temp_dir() const {
    return deps.temp_dir.empty() ? fs::temp_directory_path() : deps.temp_dir;
  }
  fs::path executable() const {
    return deps.executable.empty() ? platform::executable_path() : deps.executable;
  }
  std::optional<std::string> env(const std::string& name) const {
    if (deps.getenv) return deps.getenv(name);
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  }
  platform::Launcher& launcher() {
    // Created once on first use and kept in deps, so later launches reuse the same launcher.
    if (!deps.launcher) deps.launcher = platform::native_launcher();
    return *deps.launcher;
  }
  long pid() const { return deps.pid ? *deps.pid : platform::current_process_id(); }
  fs::path log_path() const {
    return (deps.app_dir.empty() ? APP_DIR() : deps.app_dir) / "updater.log";
  }
  std::shared_ptr<spdlog::logger> log() const { return updater_logger(log_path()); }

  net::Request request_for(const std::string& url) const {
    net::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "RadadUV/" + version()}};
    req.follow_redirects = true;
    // Redirects are followed, but only to https targets.
    req.redirect_protocols = "https";
    // Loopback must be reached directly: a proxy would carry the request off the machine.
    req.no_proxy = is_loopback_http(url);
    return req;
  }

  std::string download(const UpdateInfo& info, const fs::path& package,
                       const net::ProgressFn& progress);
  ApplyResult hand_over(const std::string& key, const fs::path& work, const fs::path& package);
  long launch_windows(const fs::path& work, const fs::path& package);
  std::optional<long> launch_mac(const fs::path& work, const fs::path& package);
  std::optional<ApplyResult> try_appimage(const fs::path& work, const fs::path& package);
  long launch_script(const fs::path& script_path, const std::string& text);
};

Updater::Updater(UpdaterDeps deps) : impl_(std::make_unique<Impl>()) {
  impl_->deps = std::move(deps);
}

Updater::~Updater() = default;

fs::path Updater::updater_log_path() const { return impl_->log_path(); }

// Every failure (unknown platform, refused URL, network error, non-200 status, malformed JSON,
// missing or not newer version) gives nullopt and never throws; a timeout of 4 becomes 4000 ms.
std::optional<UpdateInfo> Updater::check_for_update(double timeout_seconds) const {
  auto key = impl_->platform_key();
  if (!key) return std::nullopt;
  const std::string url = impl_->backend() + "/download/manifest.json";
  if (!is_allowed_url(url)) return std::nullopt;
  net::Response res;
  try {
    net::Request req = impl_->request_for(url);
    req.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
    res = impl_->deps.fetch ? impl_->deps.fetch(req) : net::request(req);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (res.status != 200) return std::nullopt;
  base::Json manifest = base::parse_or_discarded(res.body);
  if (!manifest.is_object()) return std::nullopt;
  auto entry_it = manifest.find(*key);
  if (entry_it == manifest.end() || !entry_it->is_object()) return std::nullopt;
  const base::Json& entry = *entry_it;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  if (!version || version->empty()) return std::nullopt;
  // Only a strictly newer version is offered: an equal or older manifest version yields nothing.
  if (compare_versions(*version, impl_->version()) <= 0) return std::nullopt;
  UpdateInfo info;
  info.version = *version;
  // url and sha256 may come back empty here; apply_update() refuses such an offer before
  // downloading.
  info.download_url = text("url").value_or("");
  info.sha256 = text("sha256").value_or("");
  if (auto it = entry.find("size"); it != entry.end() && it->is_number_integer()) {
    // A size beyond what a signed 64-bit count holds, or below zero, bounds nothing.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT64_MAX
                                 : it->get<std::int64_t>() >= 0) {
      info.size = it->get<std::int64_t>();
    }
  }
  info.notes = text("notes");
  return info;
}

// Streams the package into `package` while hashing it and returns the lowercase hex SHA-256. It
// throws on an oversized body, a non-200 final status or a length mismatch.
std::string Updater::Impl::download(const UpdateInfo& info, const fs::path& package,
                                    const net::ProgressFn& progress) {
  net::Request req = request_for(info.download_url);
  req.connect_timeout = std::chrono::seconds(30);
  req.read_timeout = std::chrono::seconds(30);
  platform::NewFile file(package);
  DigestCtx digest;
  std::uint64_t received = 0;
  // Runs for each received chunk. With an announced size of 1000 bytes, a chunk that brings the
  // total to 1001 throws before that chunk is written.
  auto sink = [&](std::string_view chunk) {
    received += chunk.size();
    if (info.size && received > static_cast<std::uint64_t>(*info.size)) {
      throw std::runtime_error("el paquete supera el tamano anunciado (" +
                               std::to_string(*info.size) + " bytes)");
    }
    file.write(chunk);
    digest.update(chunk);
  };
  net::Response res =
      deps.download ? deps.download(req, sink, progress) : net::download(req, sink, progress);
  file.close();
  // Only the final answer's 200 is the package; a 3xx left unfollowed or a 204 is not.
  if (res.status != 200) throw net::HttpStatusError(res.status, info.download_url);
  // An unparseable content-length (strtoull consumes nothing) is ignored; a parsed one must equal
  // the received byte count.
  if (auto length = res.header("content-length")) {
    char* end = nullptr;
    unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    if (end != length->c_str() && received != announced) {
      throw std::runtime_error("descarga incompleta: " + std::to_string(received) + " de " +
                               std::to_string(announced) + " bytes");
    }
  }
  return digest.hex();
}

// Checks run in a fixed order: URL present, supported platform, allowed URL, well-formed digest,
// work folder, download, digest match. Only then does hand_over() start the external updater. Each
// failure returns a Spanish reason for the dialog and logs in English.
ApplyResult Updater::apply_update(const UpdateInfo& info, const net::ProgressFn& progress) {
  auto& d = *impl_;
  if (info.download_url.empty()) return {false, "manifest sin url"};
  auto key = d.platform_key();
  const char* package_name = nullptr;
  if (key == "windows") package_name = "DadazAV_Idudu.exe";
  if (key == "macos") package_name = "VuruzAZ_Idove.dmg";
  if (key == "linux") package_name = "VuruzAZ_Idove.AppImage";
  if (!package_name)
    return {false, "plataforma no soportada: " + key.value_or(base::platform_id())};
  auto log = d.log();
  if (!is_allowed_url(info.download_url)) {
    log->error("refused url {}", info.download_url);
    return {false, "url no segura: " + info.download_url};
  }
  if (!is_hex_digest(info.sha256)) {
    log->error("sha256 missing or malformed: '{}'", info.sha256);
    return {false, "checksum invalido"};
  }

  fs::path work;
  try {
    work = platform::create_private_folder(d.temp_dir(), "radaduv_upd_");
  } catch (const std::exception& e) {
    log->error("work folder failed: {}", base::describe_exception(e));
    return {false, std::string("carpeta temporal: ") + e.what()};
  }
  const fs::path package = work / package_name;
  log->info("apply_update: from v{} to v{} url={} sha256={} size={}", d.version(), info.version,
            info.download_url, info.sha256, size_text(info.size));

  std::string got;
  try {
    got = d.download(info, package, progress);
  } catch (const net::RedirectRefused& e) {
    log->error("download refused: redirect to {}", e.url());
    std::error_code ec;
    fs::remove(package, ec);
    return {false, "url no segura: " + e.url()};
  } catch (const std::exception& e) {
    log->error("download failed: {}", base::describe_exception(e));
    // A partial package is of no use to anybody.
    std::error_code ec;
    fs::remove(package, ec);
    return {false, std::string("descarga: ") + e.what()};
  }
  // got is always lowercase, so the manifest's digest is lowercased to make the comparison
  // case-insensitive.
  if (lower_ascii(info.sha256) != got) {
    log->error("sha256 mismatch (expected {})", info.sha256);
    std::error_code ec;
    fs::remove(package, ec);
    return {false, "checksum invalido"};
  }
  log->info("download OK, spawning updater for {}", utf8(package));
  return d.hand_over(*key, work, package);
}

// Returns {true, "ok"} only after a launcher has started the script; on Linux without a usable
// AppImage, the package is left in place and the reason tells the user to replace it by hand.
ApplyResult Updater::Impl::hand_over(const std::string& key, const fs::path& work,
                                     const fs::path& package) {
  auto logger = log();
  if (key == "linux") {
    if (auto r = try_appimage(work, package)) return *r;
    return {false, "Actualización descargada y verificada en " + utf8(package) +
                       ". En Linux, reemplaza el AppImage manualmente por ahora."};
  }
  try {
    if (key == "windows") {
      // The pid launch_windows() returns is not used; reaching the next line without an exception
      // counts as success.
      launch_windows(work, package);
    } else if (!launch_mac(work, package)) {
      logger->error("no application bundle above {}", utf8(executable()));
      return {false, "no se pudo lanzar el updater externo"};
    }
  } catch (const std::exception& e) {
    logger->error("spawn failed: {}", base::describe_exception(e));
    return {false, std::string("spawn updater: ") + e.what()};
  }
  return {true, "ok"};
}

// The script is written and closed before the launch so that cmd.exe reads a complete file; the
// log path and installer path reach it through environment variables.
long Updater::Impl::launch_windows(const fs::path& work, const fs::path& package) {
  const fs::path script = work / "derazod_erediv.cmd";
  {
    platform::NewFile f(script);
    f.write(windows_script());
    f.close();
  }
  std::string root = env("SystemRoot").value_or("");
  // With SystemRoot unset or empty, the usual Windows folder is assumed; trailing separators are
  // trimmed so "C:\Windows\" does not give a doubled backslash.
  if (root.empty()) root = "C:\\Windows";
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  const std::string cmd = root + "\\System32\\cmd.exe";
  platform::LaunchRequest req;
  req.program = from_utf8(cmd);
  req.windows_command_line = windows_command_line(cmd, utf8(script));
  req.env = {{kWinLogVar, utf8(work / "updater.log")}, {kWinInstallerVar, utf8(package)}};
  req.windows_flags = kCreateNoWindow | kDetachedProcess | kCreateBreakawayFromJob;
  req.inherit_handles = false;
  try {
    return launcher().start(req);
  } catch (const std::system_error& e) {
    // A job that forbids breakaway refuses the flag; the script may still run inside it.
    if (e.code().value() != platform::kWinAccessDenied) throw;
    log()->warn("breakaway refused; starting inside the job");
    req.windows_flags &= ~kCreateBreakawayFromJob;
    // Only an access-denied error triggers this one retry without the breakaway flag; any other
    // error is rethrown to hand_over().
    return launcher().start(req);
  }
}

// Writes `text` as an executable file and runs it with /bin/bash, passing the script path as its
// only argument; returns the launcher's process id.
long Updater::Impl::launch_script(const fs::path& script_path, const std::string& text) {
  {
    platform::NewFile f(script_path, /*executable=*/true);
    f.write(text);
    f.close();
  }
  platform::LaunchRequest req;
  req.program = "/bin/bash";
  req.args = {script_path.string()};
  return launcher().start(req);
}

// Returns nullopt when no application bundle encloses the executable. A failure to create the
// mount folder throws, which hand_over() turns into a failed result.
std::optional<long> Updater::Impl::launch_mac(const fs::path& work, const fs::path& package) {
  auto bundle = find_app_bundle(executable());
  if (!bundle) return std::nullopt;
  const fs::path mount = work / "mnt";
  fs::create_directory(mount);
  MacScriptValues v{(work / "updater.log").string(), pid(), package.string(), mount.string(),
                    bundle->string()};
  return launch_script(work / "derazod_erediv.sh", mac_script(v));
}

// nullopt means no usable AppImage (APPIMAGE unset, not absolute, not a regular file or a symlink,
// or its folder not writable), and hand_over() then falls back to the manual message. A launch
// error instead gives a failed result.
std::optional<ApplyResult> Updater::Impl::try_appimage(const fs::path& work,
                                                       const fs::path& package) {
  auto appimage = env("APPIMAGE");
  if (!appimage || appimage->empty()) return std::nullopt;
  const fs::path target(*appimage);
  std::error_code ec;
  // symlink_status does not follow links, so an APPIMAGE path that is itself a symlink is refused.
  if (!target.is_absolute() || !fs::is_regular_file(fs::symlink_status(target, ec))) {
    return std::nullopt;
  }
#ifndef _WIN32
  // The script replaces the file inside this folder, so it must be writable by this process.
  if (::access(target.parent_path().c_str(), W_OK) != 0) return std::nullopt;
#endif
  AppImageScriptValues v{(work / "updater.log").string(), pid(), package.string(), target.string()};
  try {
    launch_script(work / "derazod_erediv.sh", appimage_script(v));
  } catch (const std::exception& e) {
    log()->error("spawn failed: {}", base::describe_exception(e));
    return ApplyResult{false, std::string("spawn updater: ") + e.what()};
  }
  return ApplyResult{true, "ok"};
}

}  // namespace tavro_agent::updater
