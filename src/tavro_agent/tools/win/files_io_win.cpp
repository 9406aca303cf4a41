// The file tools' OS pieces on Windows, through the standard library's file system calls.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools::files_detail {
namespace fs = std::filesystem;

// There are three starts. "~" alone or followed by a separator means home, with the rest taken
// after two characters ("~" gives substr(1), empty). An absolute path keeps its root. Anything
// else starts from working_directory_for. Each component is passed through name_from_shown against
// the folder built so far. Finally weakly_canonical resolves the existing prefix, falling back to
// lexical normalisation on error.
fs::path resolve_os_path(const std::string& path) {
  fs::path out, rest = from_utf8(path);
  // "~user" is not treated as home, because the second character must be a separator.
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/' || path[1] == '\\')) {
    out = platform::home_directory();
    rest = from_utf8(path.substr(std::min<size_t>(2, path.size())));
  } else if (rest.is_absolute()) {
    out = rest.root_path();
    rest = rest.relative_path();
  } else {
    // Never against another folder when the working directory is gone.
    out = working_directory_for(path);
    if (rest.has_root_path()) {  // "\\x" or "C:x": the drive's folder, as the system keeps it
      std::error_code ec;
      out = fs::absolute(rest.root_path(), ec);
      if (ec) out = rest.root_path();
    }
    rest = rest.relative_path();
  }
  // The caller's components, where shown names are accepted back.
  for (const auto& comp : rest) {
    std::string name = utf8(comp);
    // Empty components, as left by a trailing separator, are skipped.
    if (name.empty()) continue;
    out /= from_utf8(name_from_shown(utf8(out), name));
  }
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(out, ec);
  return ec ? out.lexically_normal() : canonical;
}

// Returns false only when the folder cannot be opened. An error during iteration ends the listing,
// but the entries gathered so far are kept and true is returned.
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
    // is_directory follows links, so a link to a folder is LinkToDir. A link to a file is classed
    // by its target as File or Other.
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

// Reads at most limit bytes in 64 KiB chunks. Example: a limit of 100000 reads 65536 and then
// 34464. A short read ends the loop, and ferror then decides whether it was an error (out is
// cleared) or the end of the file.
bool read_head(const fs::path& path, size_t limit, std::string& out, std::error_code& ec,
               uint64_t* size, bool regular_only) {
  out.clear();
  ec.clear();
  // fs::status follows links, so the checks below apply to the target.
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
    // The errno set by _wfopen is turned into the returned error.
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

namespace {

// Closes the handle on scope exit unless it holds the invalid value that CreateFileW returns on
// failure.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace

// FindFirstFileW reads the entry's own attributes without following it, and dwReserved0 carries
// the reparse tag when the reparse bit is set. It returns true for a link even when the target
// cannot be opened, in which case to_dir stays false.
bool is_link_entry(const fs::path& path, bool& to_dir) {
  to_dir = false;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(path.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  // Symbolic links and junctions only: other reparse points (cloud placeholders, dedup)
  // are the files and folders themselves.
  if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (fd.dwReserved0 != IO_REPARSE_TAG_SYMLINK && fd.dwReserved0 != IO_REPARSE_TAG_MOUNT_POINT)) {
    return false;
  }
  // Opened through the link: what it leads to.
  Handle target{CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  BY_HANDLE_FILE_INFORMATION info;
  to_dir = target.h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(target.h, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

bool remove_link_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // A directory link (or junction) is removed as a folder entry, a file link as a file;
  // neither call touches the target.
  DWORD attrs = GetFileAttributesW(path.c_str());
  // GetFileAttributesW reports the link entry itself. When attributes cannot be read, DeleteFileW
  // is tried, and its error ends up in ec.
  bool dir_entry = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (dir_entry ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return true;
  ec = last_error();
  return false;
}

// Refuses device-namespace prefixes by name, opens or creates the file, refuses anything that is
// not a disk file, truncates unless appending, and then writes in chunks.
bool write_bytes(const fs::path& path, std::string_view bytes, bool append, std::error_code& ec,
                 std::string& refused) {
  ec.clear();
  refused.clear();
  const std::wstring& native = path.native();
  if (native.rfind(L"\\\\.\\", 0) == 0 || native.rfind(L"\\\\?\\GLOBALROOT", 0) == 0) {
    refused = not_regular_refusal(path, "un dispositivo");
    return false;
  }
  // With FILE_APPEND_DATA alone, every write lands at the current end of the file.
  DWORD access = append ? FILE_APPEND_DATA : GENERIC_WRITE;
  Handle f{CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return false;
  }
  // Consoles, pipes and other devices: refused before a byte is written (a pipe could block).
  DWORD type = GetFileType(f.h);
  if (type != FILE_TYPE_DISK) {
    refused = not_regular_refusal(path, type == FILE_TYPE_PIPE ? "una tuberia" : "un dispositivo");
    return false;
  }
  if (!append && !SetEndOfFile(f.h)) {  // OPEN_ALWAYS starts at offset 0
    ec = last_error();
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD length, so the data goes in slices of at most 1 GiB; e.g. 3.5 GiB is
    // written as 1, 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(f.h, bytes.data() + done, chunk, &wrote, nullptr)) {
      ec = last_error();
      return false;
    }
    // The write advances by the bytes reported written, so a partial write is continued on the
    // next pass.
    done += wrote;
  }
  return true;
}

}  // namespace tavro_agent::tools::files_detail
