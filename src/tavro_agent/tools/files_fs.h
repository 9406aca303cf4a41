#pragma once
/// What the file tools share: their limits, path resolution, the system's error texts, the
/// shell-style name patterns and the pruned tree walk. The OS-specific pieces (resolution,
/// directory listing, reading a file's head) live in posix/ and win/ files_io units.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools::files_detail {

inline constexpr size_t kMaxReadBytes = 400000;
inline constexpr size_t kMaxWriteBytes = 5000000;
inline constexpr size_t kMaxListEntries = 2000;
inline constexpr int64_t kMaxSearchResults = 200;
inline constexpr int64_t kMaxFindResults = 500;
inline constexpr size_t kReadSniffBytes = 4096;
inline constexpr size_t kSearchSniffBytes = 2048;
inline constexpr size_t kMatchLineChars = 300;

/// A path's own bytes as a string, and back. On Windows names are UTF-16 underneath and
/// cross as generalised UTF-8, so that a lone surrogate survives.
inline std::string utf8(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  return base::wtf8_from_utf16(std::u16string(w.begin(), w.end()));
#else
  return p.string();
#endif
}
inline std::filesystem::path from_utf8(const std::string& s) {
#ifdef _WIN32
  std::u16string u = base::utf16_from_wtf8(s);
  return std::filesystem::path(std::wstring(u.begin(), u.end()));
#else
  return std::filesystem::path(s);
#endif
}

/// A path (or a name) as results and messages show it: valid UTF-8, with bytes that are not
/// text in their private-use form (base::escape_undecodable). Path arguments accept it back.
std::string shown(const std::string& raw);
inline std::string shown(const std::filesystem::path& p) { return shown(utf8(p)); }

/// The entry of `dir` a shown name stands for: the name itself when such an entry exists,
/// else the bytes its private-use form stands for (when it is that form exactly).
std::string name_from_shown(const std::string& dir, const std::string& name);

/// A path argument that cannot be resolved safely (a NUL character, a relative path while the
/// working directory is gone); nothing has been done. The tools' rows return it as a failure.
class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Directory names that the recursive tools never enter (exact, case-sensitive).
bool is_ignored_dir(std::string_view name);

/// Tilde expanded, made absolute against the working directory, "." and ".." removed and
/// symbolic links resolved as far as the path exists; shown names accepted back. Throws
/// PathError for a NUL character or for a relative or empty path while the working
/// directory no longer exists.
std::filesystem::path resolve_path(const std::string& path);

/// Like resolve_path for every component but the last, which names the entry itself: a link
/// there is the link, not what it points to. "." and ".." and a bare "~" resolve as usual.
std::filesystem::path resolve_entry_path(const std::string& path);

/// The OS part of resolve_path, given a path without NUL characters.
std::filesystem::path resolve_os_path(const std::string& path);

/// Throws the PathError for `path` when the working directory cannot be read.
std::filesystem::path working_directory_for(const std::string& path);

/// The last component of `path` is a link (on Windows a symbolic link or a junction);
/// `to_dir` tells whether it leads to an existing folder.
bool is_link_entry(const std::filesystem::path& path, bool& to_dir);
/// Removes the link itself, never what it points to.
bool remove_link_entry(const std::filesystem::path& path, std::error_code& ec);

/// Like Python's str(OSError): "[Errno 2] No such file or directory: '/x'".
std::string os_error_text(const std::error_code& ec, const std::filesystem::path& path);
std::string os_error_text(const std::error_code& ec, const std::filesystem::path& path,
                          const std::filesystem::path& path2);
/// The text of a filesystem_error, in the same form.
std::string os_error_text(const std::filesystem::filesystem_error& e);

/// YYYY-MM-DDTHH:MM:SS in local time.
std::string local_iso_time(std::filesystem::file_time_type t);
std::string local_iso_time_from_epoch(int64_t seconds);
int64_t to_epoch_seconds(std::filesystem::file_time_type t);

/// A compiled shell-style pattern: "*", "?", "[set]", "[!set]"; case-insensitive on Windows.
class ShellPattern {
 public:
  explicit ShellPattern(std::string_view pattern);
  bool matches(std::string_view name) const;
  bool matches_everything() const { return all_; }

 private:
  struct Token {
    enum Kind { Literal, Any, Star, Set } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  std::vector<Token> tokens_;
  bool fold_ = false;
  bool all_ = false;
};

/// One directory entry as the walk sees it.
struct DirEntry {
  std::string name;
  enum Kind { File, Dir, LinkToDir, Other } kind;  ///< Other: anything else that is not a dir
};

/// Lists a directory in the file system's order (no "." and ".."); false when unreadable.
bool list_dir(const std::string& dir, std::vector<DirEntry>& out);

/// Walks `root` top-down in listing order: the files of a directory first, then its
/// subdirectories in order, never entering `is_ignored_dir` names nor links to directories,
/// skipping unreadable directories. `on_file(dir, name)` returns false to stop.
void walk_files(const std::string& root,
                const std::function<bool(const std::string& dir, const std::string& name)>& on_file);

/// Joins a directory and an entry name with the platform's separator.
std::string join_path(const std::string& dir, const std::string& name);

/// Reads at most `limit` bytes of a regular file into `out`. Non-regular files (fifos,
/// sockets, devices) read nothing and fail when `regular_only`. Sets `size` to the file's
/// size as the system reports it (at least the bytes read).
bool read_head(const std::filesystem::path& path, size_t limit, std::string& out,
               std::error_code& ec, uint64_t* size = nullptr, bool regular_only = false);

/// The size that stat reports (following links); throws filesystem_error.
uint64_t reported_size(const std::filesystem::path& path);

/// Device and inode of what the path names (links followed); {0, 0} when unknown.
std::pair<uint64_t, uint64_t> file_identity(const std::filesystem::path& path);

/// True when the first `n` bytes hold a NUL byte.
bool has_nul(std::string_view bytes, size_t n);

/// Writes (or appends) bytes as they are, creating the file if missing. Never blocks on what
/// is not a regular file (a fifo, a device, a socket): such a path is refused untouched with
/// `refused` set to the Spanish reason.
bool write_bytes(const std::filesystem::path& path, std::string_view bytes, bool append,
                 std::error_code& ec, std::string& refused);

/// The refusal of a write to `path`, which is `what` ("una fifo", "un dispositivo"...).
std::string not_regular_refusal(const std::filesystem::path& path, std::string_view what);

/// Whole file as bytes; throws filesystem_error.
std::string read_all(const std::filesystem::path& path);

}  // namespace tavro_agent::tools::files_detail
