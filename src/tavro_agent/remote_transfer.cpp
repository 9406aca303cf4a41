#include "tavro_agent/remote_transfer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <system_error>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::remote {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr auto kTransferTimeout = std::chrono::seconds(120);

Json file_error(const std::string& message) {
  return Json{{"type", "file_error"}, {"message", message}};
}

std::string cut_error(const std::string& text) {
  return base::head_chars(base::decode_utf8_lossy(text), 200);
}

bool is_windows_device_name(std::string stem) {
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::array<const char*, 6> kPlain = {"CON", "PRN",    "AUX",
                                                    "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kPlain)
    if (stem == d) return true;
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
    char n = stem[3];
    return n >= '0' && n <= '9';
  }
  // COM¹ and the like are devices too.
  if (stem.size() == 5 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0))
    return stem.compare(3, 2, "\xC2\xB9") == 0 || stem.compare(3, 2, "\xC2\xB2") == 0 ||
           stem.compare(3, 2, "\xC2\xB3") == 0;
  return false;
}

std::string random_suffix() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> d(0, 15);
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back("0123456789abcdef"[d(rd)]);
  return s;
}

}  // namespace

std::string safe_file_name(const std::string& raw, bool windows) {
  std::string name = base::decode_utf8_lossy(raw);
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  // "C:x" names a file relative to drive C's current folder.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    name.erase(0, 2);
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F)
      out.push_back('_');
    else if (windows &&
             std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back('_');
    else
      out.push_back(static_cast<char>(c));
  }
  if (windows)
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty() || out == "." || out == "..") return "archivo";
  if (windows && is_windows_device_name(out.substr(0, out.find('.')))) out.insert(0, "_");
  return out;
}

std::string transfer_url(const std::string& base_url, const std::string& token,
                         const std::string& machine_id) {
  std::string seg;
  for (char c : net::url_escape(token)) {
    if (c == '.')
      seg += "%2E";
    else
      seg.push_back(c);
  }
  return net::with_query(base_url + "/v1/agents/transfer/" + seg, {{"machine_id", machine_id}});
}

fs::path received_folder() { return platform::home_directory() / "Downloads" / kReceivedFolder; }

Json receive_file(const TransferContext& ctx, const std::string& name, const std::string& token,
                  const fs::path& folder) {
  fs::path part;
  try {
    std::string saved = safe_file_name(name, base::is_win());
    fs::create_directories(folder);
    part = folder / tools::files_detail::from_utf8("." + saved + "." + random_suffix() + ".part");
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("no se puede crear " + tools::files_detail::utf8(part));

    net::Request req;
    req.url = transfer_url(ctx.base_url, token, ctx.machine_id);
    req.headers = {{"Authorization", "Bearer " + ctx.bearer}};
    req.timeout = kTransferTimeout;
    req.cancel = ctx.cancel;
    net::Response resp;
    try {
      resp = net::download(req, [&](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out)
          throw std::runtime_error("no se pudo escribir " + tools::files_detail::utf8(part));
      });
    } catch (const net::HttpStatusError& e) {
      resp.status = e.status();
    }
    out.close();
    if (resp.status != 200) {
      fs::remove(part);
      return file_error("descarga fallo (" + std::to_string(resp.status) + ")");
    }
    if (!out) throw std::runtime_error("no se pudo escribir " + tools::files_detail::utf8(part));
    // rename() replaces whatever sits at the target, a symbolic link included, without
    // writing through it; a failed download never got here and left the old file alone.
    fs::rename(part, folder / tools::files_detail::from_utf8(saved));
    part.clear();
    return Json{{"type", "file_done"}, {"name", saved}, {"dir", tools::files_detail::utf8(folder)}};
  } catch (const std::exception& e) {
    if (!part.empty()) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    return file_error(cut_error(e.what()));
  }
}

std::optional<Json> send_file(const TransferContext& ctx, const std::string& path,
                              const std::string& token) {
  try {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(tools::files_detail::from_utf8(path), ec))
      return file_error("no existe el archivo: " + path);
    fs::path p = tools::files_detail::from_utf8(path);
    if (fs::file_size(p, ec) > kMaxUpload && !ec) return file_error("archivo > 100 MB");
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("no se puede abrir " + path);
    // Read one byte past the limit: a file that grew after the check is still refused.
    std::string data;
    std::array<char, 1 << 16> buf;
    while (data.size() <= kMaxUpload && in) {
      size_t want = std::min<size_t>(buf.size(), kMaxUpload + 1 - data.size());
      in.read(buf.data(), static_cast<std::streamsize>(want));
      data.append(buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("no se pudo leer " + path);
    if (data.size() > kMaxUpload) return file_error("archivo > 100 MB");

    net::Request req;
    req.method = "POST";
    req.url = transfer_url(ctx.base_url, token, ctx.machine_id);
    req.headers = {{"Authorization", "Bearer " + ctx.bearer}};
    req.timeout = kTransferTimeout;
    req.cancel = ctx.cancel;
    net::MultipartPart part{"file", std::move(data), tools::files_detail::utf8(p.filename()),
                            "application/octet-stream"};
    long status = 0;
    try {
      status = net::upload_multipart(req, {std::move(part)}).status;
    } catch (const net::HttpStatusError& e) {
      status = e.status();
    }
    if (status != 200) return file_error("subida fallo (" + std::to_string(status) + ")");
    return std::nullopt;
  } catch (const std::exception& e) {
    return file_error(cut_error(e.what()));
  }
}

}  // namespace tavro_agent::remote
