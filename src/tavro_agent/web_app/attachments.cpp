/*
 * Keeps the attachments that wait for the next chat turn and turns picked files and pasted data
 * URLs into them. add validates the size, Base64-encodes the bytes, gives each attachment an id
 * under the store's mutex and returns a chip describing it for the page; add_file reads a picked
 * file with a byte cap and passes it to add. remove and take_all change the same list under the
 * same lock, take_all handing it over whole. mime_type_for_name maps file extensions and
 * parse_data_url decodes pasted content.
 */
#include "tavro_agent/web_app/attachments.h"

#include <algorithm>
#include <array>
#include <map>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::web_app {

using base::Json;

namespace {

auto log() { return base::logger("web"); }

// The {error} object returned in place of a chip when content is refused.
Json refusal(const std::string& name) {
  Json r = Json::object();
  r["error"] = "'" + name + "' supera el limite de 18 MB";
  return r;
}

}  // namespace

Json AttachmentStore::add(const std::string& name, const std::string& mime,
                          std::string_view content) {
  // Checked before taking the lock, so refused content never uses an id. With a limit of
  // 18,000,000, content of 18,000,000 bytes is accepted and 18,000,001 is refused.
  if (content.empty() || content.size() > kMaxAttachmentBytes) return refusal(name);
  PendingAttachment att;
  att.name = name;
  att.mime = mime.empty() ? "application/octet-stream" : mime;
  att.data = base64_encode(content);
  att.size = content.size();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1 and rise by one per accepted attachment; assigning under the lock keeps ids
    // distinct across threads and the list in id order.
    att.id = ++counter_;
    pending_.push_back(att);
  }
  Json chip = Json::object();
  chip["id"] = att.id;
  chip["name"] = att.name;
  chip["mime"] = att.mime;
  chip["size"] = att.size;
  // A MIME type starting with "image/" gives kind "image"; rfind at position 0 is a prefix test.
  chip["kind"] = att.mime.rfind("image/", 0) == 0 ? "image" : "file";
  return chip;
}

Json AttachmentStore::add_file(const std::filesystem::path& path) {
  using tools::files_detail::utf8;
  const std::string name = utf8(path.filename());
  try {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // If the size cannot be read, ec is set and the check is skipped; read_head then decides.
    if (!ec && size > kMaxAttachmentBytes) return refusal(name);
    std::string bytes;
    // At most limit + 1 bytes are read: a file that grew past the limit after the size check
    // arrives with limit + 1 bytes, and add refuses it.
    if (!tools::files_detail::read_head(path, kMaxAttachmentBytes + 1, bytes, ec, nullptr,
                                        /*regular_only=*/true)) {
      log()->warn("attachment not read: {}: {}", utf8(path), ec.message());
      return Json();
    }
    // An unknown extension gives "", which add turns into application/octet-stream.
    return add(name, mime_type_for_name(name), bytes);
  } catch (const std::bad_alloc&) {
    log()->warn("attachment not read: {}: out of memory", utf8(path));
    return Json();
  }
}

void AttachmentStore::remove(long long id) {
  std::lock_guard<std::mutex> lock(mu_);
  // An id that is not present leaves the list unchanged.
  std::erase_if(pending_, [id](const PendingAttachment& a) { return a.id == id; });
}

std::vector<PendingAttachment> AttachmentStore::take_all() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PendingAttachment> out;
  // The swap hands over the list without copying and leaves pending_ empty.
  out.swap(pending_);
  return out;
}

std::string mime_type_for_name(const std::string& file_name) {
  // The common types of the system's MIME table; anything else goes as octet-stream.
  static const std::map<std::string, std::string> kTypes = {
      {".7z", "application/x-7z-compressed"},
      {".avi", "video/x-msvideo"},
      {".bat", "application/x-msdos-program"},
      {".bmp", "image/bmp"},
      {".c", "text/x-csrc"},
      {".cpp", "text/x-c++src"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eml", "message/rfc822"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".h", "text/x-chdr"},
      {".heic", "image/heic"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ini", "text/plain"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".log", "text/plain"},
      {".md", "text/markdown"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".ps1", "text/plain"},
      {".py", "text/x-python"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".sh", "application/x-sh"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain"},
      {".wav", "audio/x-wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  // Only the base name after the last '/' or '\' is examined, so dots in directory names are
  // ignored.
  size_t slash = file_name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // No dot, or a single leading dot as in ".bashrc", gives no extension and so "".
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = base.substr(dot);
  auto it = kTypes.find(ext);
  // The extension is looked up exactly, then lowercased: "notes.TXT" misses ".TXT", then finds
  // ".txt" and gives text/plain.
  if (it == kTypes.end()) it = kTypes.find(base::to_lower(ext));
  return it == kTypes.end() ? "" : it->second;
}

std::optional<DataUrl> parse_data_url(const std::string& data_url) {
  // The first comma separates the header from the Base64 payload.
  size_t comma = data_url.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string header = data_url.substr(0, comma);
  // The MIME type runs up to the first ';' with "data:" stripped: "data:image/jpeg;base64" gives
  // "image/jpeg", while "data:;base64" leaves it empty, so image/png is used.
  std::string mime = header.substr(0, header.find(';'));
  if (mime.rfind("data:", 0) == 0) mime.erase(0, 5);
  if (mime.empty()) mime = "image/png";
  auto content = base64_decode(std::string_view(data_url).substr(comma + 1));
  if (!content) return std::nullopt;
  return DataUrl{mime, std::move(*content)};
}

}  // namespace tavro_agent::web_app
