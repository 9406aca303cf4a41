// The file tools' OS pieces on Windows, through the standard library's file system calls.
#include <cerrno>
#include <cstdio>

#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools::files_detail {
namespace fs = std::filesystem;

fs::path resolve_path(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/' || p[1] == '\\')) {
    p = utf8(platform::home_directory()) + p.substr(1);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(from_utf8(p), ec);
  if (ec) abs = from_utf8(p);
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  return out;
}

bool list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(from_utf8(dir), ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    std::error_code sec;
    bool link = e.is_symlink(sec);
    bool dir_like = e.is_directory(sec);
    DirEntry::Kind kind = dir_like ? (link ? DirEntry::LinkToDir : DirEntry::Dir)
                                   : (e.is_regular_file(sec) ? DirEntry::File : DirEntry::Other);
    out.push_back(DirEntry{utf8(e.path().filename()), kind});
  }
  return true;
}

std::pair<uint64_t, uint64_t> file_identity(const fs::path&) { return {0, 0}; }

uint64_t reported_size(const fs::path& path) {
  return fs::is_regular_file(path) ? fs::file_size(path) : 0;
}

bool read_head(const fs::path& path, size_t limit, std::string& out, std::error_code& ec,
               uint64_t* size, bool regular_only) {
  out.clear();
  ec.clear();
  auto st = fs::status(path, ec);
  if (ec) return false;
  if (fs::is_directory(st)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return false;
  }
  if (regular_only && !fs::is_regular_file(st)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    size_t n = std::fread(buf, 1, want, f);
    out.append(buf, n);
    if (n < want) break;
  }
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    ec = std::make_error_code(std::errc::io_error);
    out.clear();
    return false;
  }
  if (size) {
    std::error_code sec;
    uint64_t s = fs::is_regular_file(st) ? fs::file_size(path, sec) : 0;
    *size = std::max<uint64_t>(sec ? 0 : s, out.size());
  }
  return true;
}

bool write_bytes(const fs::path& path, std::string_view bytes, bool append,
                 std::error_code& ec) {
  ec.clear();
  FILE* f = _wfopen(path.c_str(), append ? L"ab" : L"wb");
  if (!f) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  bool ok = n == bytes.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) ec = std::make_error_code(std::errc::io_error);
  return ok;
}

}  // namespace tavro_agent::tools::files_detail
