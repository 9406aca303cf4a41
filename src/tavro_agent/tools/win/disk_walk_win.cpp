// One directory read for the folder walk on Windows: the directory listing already carries
// each entry's type and size, so no file is opened. Reparse points (links, junctions) are
// not followed.
#include <filesystem>
#include <system_error>

#include "tavro_agent/tools/disk.h"

namespace tavro_agent::tools {
namespace {

std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

bool read_folder(const std::string& dir, uint64_t& files_bytes, std::vector<std::string>& subdirs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(std::u8string(dir.begin(), dir.end())), fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    fs::file_status st = e.symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      subdirs.push_back(utf8(e.path()));
    } else if (fs::is_regular_file(st)) {
      uint64_t size = e.file_size(sec);
      if (!sec) files_bytes += size;
    }
  }
  return true;
}

}  // namespace tavro_agent::tools
