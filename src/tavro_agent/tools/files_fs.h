#pragma once
/// What the file tools share: their limits, path resolution, the system's error texts, the
/// shell-style name patterns and the pruned tree walk. The OS-specific pieces (resolution,
/// directory listing, reading a file's head) live in posix/ and win/ files_io units.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro_agent::tools::files_detail {

inline constexpr size_t kMaxReadBytes = 400000;
inline constexpr size_t kMaxWriteBytes = 5000000;
inline constexpr size_t kMaxListEntries = 2000;
inline constexpr int64_t kMaxSearchResults = 200;
inline constexpr int64_t kMaxFindResults = 500;
inline constexpr size_t kReadSniffBytes = 4096;
inline constexpr size_t kSearchSniffBytes = 2048;
inline constexpr size_t kMatchLineChars = 300;

/// A path as UTF-8 text, and back (Windows paths are UTF-16 underneath).
inline std::string utf8(const std::filesystem::path& p) {
#ifdef _WIN32
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
#else
  return p.string();
#endif
}
inline std::filesystem::path from_utf8(const std::string& s) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
#else
  return std::filesystem::path(s);
#endif
}

/// Directory names that the recursive tools never enter (exact, case-sensitive).
bool is_ignored_dir(std::string_view name);

/// Tilde expanded, made absolute against the working directory, "." and ".." removed and
/// symbolic links resolved as far as the path exists.
std::filesystem::path resolve_path(const std::string& path);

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

/// Writes (or appends) bytes as they are, creating the file if missing.
bool write_bytes(const std::filesystem::path& path, std::string_view bytes, bool append,
                 std::error_code& ec);

/// Whole file as bytes; throws filesystem_error.
std::string read_all(const std::filesystem::path& path);

}  // namespace tavro_agent::tools::files_detail
