// The reading tools: read_file, path_info, list_directory, get_current_directory.
#include <algorithm>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace fs = std::filesystem;
using namespace files_detail;

Json read_file(std::string path, int64_t offset, int64_t max_lines) {
  fs::path p = resolve_path(path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!fs::exists(st)) {
    // Only a missing path reads as "No existe"; any other status error, such as a permission
    // error, is reported with the system's text.
    if (ec && ec != std::errc::no_such_file_or_directory) return failure(os_error_text(ec, p));
    return failure("No existe: " + shown(p));
  }
  if (fs::is_directory(st)) return failure("Es un directorio, no un fichero: " + shown(p));
  std::string data;
  uint64_t size = 0;
  if (!read_head(p, kMaxReadBytes + 1, data, ec, &size)) return failure(os_error_text(ec, p));
  if (has_nul(data, kReadSniffBytes)) {
    return failure("El fichero parece binario (" + std::to_string(size) +
                   " bytes); no se muestra como texto.");
  }
  bool cut = data.size() > kMaxReadBytes;
  if (cut) data.resize(kMaxReadBytes);
  // Line numbers and total_lines count only the lines within the bytes kept, so a cut file
  // undercounts its lines.
  std::vector<std::string> lines = base::split_lines(base::decode_utf8_lossy(data));
  int64_t total = static_cast<int64_t>(lines.size());
  offset = std::max<int64_t>(offset, 0);
  max_lines = std::max<int64_t>(max_lines, 1);
  // Saturates instead of overflowing when offset is near INT64_MAX.
  int64_t stop = offset > INT64_MAX - max_lines ? INT64_MAX : offset + max_lines;
  std::string content;
  int64_t in_window = 0;
  for (int64_t i = offset; i < std::min(stop, total); ++i) {
    // Lines are rejoined with '\n' whatever break they had in the file.
    if (in_window++) content += '\n';
    content += lines[static_cast<size_t>(i)];
  }
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  r["content"] = content;
  r["start_line"] = offset + 1;
  // When offset is at or past the last line, nothing is added and end_line comes out as start_line
  // - 1.
  r["end_line"] = offset + in_window;
  r["total_lines"] = total;
  r["truncated"] = cut || stop < total;
  return r;
}

Json path_info(std::string path) {
  fs::path p = resolve_path(path);
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!fs::exists(st)) {
    // Unlike the other tools, an unexpected status error is thrown here, not returned as a
    // failure.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("stat", p, ec);
    r["exists"] = false;
    return r;
  }
  r["exists"] = true;
  bool dir = fs::is_directory(st);
  // Anything that is not a directory, such as a device or socket, is reported as "file".
  r["type"] = dir ? "dir" : "file";
  uint64_t size = reported_size(p);  // what stat says, for directories too
  r["size_bytes"] = size;
  r["modified"] = local_iso_time(fs::last_write_time(p));
  return r;
}

Json list_directory(std::string path, bool show_hidden) {
  fs::path p = resolve_path(path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return failure(os_error_text(ec, p));
    return failure("No existe: " + shown(p));
  }
  if (!fs::is_directory(st)) return failure("No es un directorio: " + shown(p));
  struct Item {
    std::string name;
    std::string lower;
    bool is_file;
    bool is_dir;
    fs::path full;
  };
  std::vector<Item> items;
  fs::directory_iterator it(p, ec), end;
  if (ec) return failure(os_error_text(ec, p));
  for (; it != end; it.increment(ec)) {
    if (ec) return failure(os_error_text(ec, p));
    std::error_code sec;
    Item item;
    item.full = it->path();
    item.name = shown(item.full.filename());
    item.lower = base::to_lower(item.name);
    item.is_file = it->is_regular_file(sec);
    // Errors in sec leave both flags false, so such an entry shows as "file" with a null size.
    item.is_dir = it->is_directory(sec);
    items.push_back(std::move(item));
  }
  if (ec) return failure(os_error_text(ec, p));
  // Non-files (directories and others) sort before regular files, then by lowercased name; the
  // stable sort keeps iteration order among equal names.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.lower < b.lower;
  });
  Json entries = Json::array();
  for (const auto& item : items) {
    // The cap counts only entries kept, since hidden ones are skipped before being added.
    if (entries.size() >= kMaxListEntries) break;
    if (!show_hidden && !item.name.empty() && item.name[0] == '.') continue;
    Json e = Json::object();
    e["name"] = item.name;
    e["type"] = item.is_dir ? "dir" : "file";
    e["size_bytes"] = nullptr;
    if (item.is_file) {
      std::error_code sec;
      uint64_t size = fs::file_size(item.full, sec);
      if (!sec) e["size_bytes"] = size;
    }
    entries.push_back(std::move(e));
  }
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  r["count"] = entries.size();
  r["entries"] = std::move(entries);
  return r;
}

Json get_current_directory() {
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(fs::current_path());
  return r;
}

}  // namespace tavro_agent::tools
