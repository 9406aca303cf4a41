// The file tools' OS pieces on macOS and Linux: resolution like realpath that tolerates
// missing tails, directory listing with readdir's types, and bounded reads that never block
// on a fifo.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools::files_detail {
namespace fs = std::filesystem;

namespace {

// A path split where "~" or "~user" ends: the home folder's own bytes, and the rest as the
// caller wrote it (where shown names are accepted back).
struct Expanded {
  // The home folder's path. It is empty when p has no leading "~" or when the user is unknown.
  std::string home;
  // Everything from the first "/" after the "~" part, or all of p when nothing was expanded.
  std::string rest;
};

// "~" and "~/x" use this process's home directory, while "~name/x" uses that user's password
// entry. For example, "~/docs" gives {home, "/docs"} and "~" gives {home, ""}.
Expanded expand_user(const std::string& p) {
  if (p.empty() || p[0] != '~') return {"", p};
  size_t slash = p.find('/');
  std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = platform::home_directory().string();
  } else {
    passwd* pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir) return {"", p};  // unknown user: left as written
    home = pw->pw_dir;
  }
  return {home, slash == std::string::npos ? "" : p.substr(slash)};
}

struct Part {
  std::string name;
  bool given;  ///< written by the caller, not read from the system
};

// Empty pieces from repeated or trailing slashes are dropped, so "a//b/" yields "a" and "b". With
// front set, the pieces go ahead of those still queued, in their own order, so a link's target is
// walked before the rest of the path.
void split_into(const std::string& p, std::deque<Part>& parts, bool front, bool given) {
  std::vector<Part> v;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) v.push_back({p.substr(i, j - i), given});
    i = j + 1;
  }
  if (front) {
    parts.insert(parts.begin(), v.begin(), v.end());
  } else {
    parts.insert(parts.end(), v.begin(), v.end());
  }
}

// "/a/b" gives "/a", "/a" gives "/", and "/" stays "/", so ".." never climbs above root.
std::string parent_of(const std::string& p) {
  size_t k = p.rfind('/');
  return (k == 0 || k == std::string::npos) ? "/" : p.substr(0, k);
}

}  // namespace

// Walks the path one component at a time, expanding each symbolic link as it is met. A component
// that does not exist is appended unchanged instead of causing a failure. Only components the
// caller wrote pass through name_from_shown.
fs::path resolve_os_path(const std::string& path) {
  Expanded e = expand_user(path);
  const std::string& lead = e.home.empty() ? e.rest : e.home;
  std::deque<Part> parts;
  // A relative path is resolved against the working directory.
  if (lead.empty() || lead[0] != '/') {
    // Never against "/" when the working directory is gone: that is another folder.
    split_into(working_directory_for(path).string(), parts, false, false);
  }
  // The home part was read from the system, so it is not marked as given.
  split_into(e.home, parts, false, false);
  split_into(e.rest, parts, false, true);
  std::string resolved = "/";
  int links = 0;
  while (!parts.empty()) {
    Part part = std::move(parts.front());
    parts.pop_front();
    if (part.name == ".") continue;
    if (part.name == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    std::string comp = part.given ? name_from_shown(resolved, part.name) : part.name;
    std::string candidate = resolved == "/" ? "/" + comp : resolved + "/" + comp;
    struct stat st;
    // At most 40 links are followed. After that a link is kept as a plain component, which ends
    // cycles such as a link to itself.
    if (links < 40 && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The buffer is one byte larger than the size lstat reports, or 4097 bytes when lstat
      // reports no size.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n > 0) {
        ++links;
        target.resize(static_cast<size_t>(n));
        // An absolute target restarts from root. A relative one continues from the link's parent,
        // because resolved does not yet include the link's name.
        if (target[0] == '/') resolved = "/";
        split_into(target, parts, true, false);
        continue;
      }
    }
    // The component is missing or is not a link, so it is appended as is.
    resolved = std::move(candidate);
  }
  return fs::path(resolved);
}

// Tells whether the entry itself is a link. to_dir follows the link and is false when the link
// dangles.
bool is_link_entry(const fs::path& path, bool& to_dir) {
  struct stat st;
  to_dir = false;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  to_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return true;
}

// unlink removes the link, never its target. A failure's errno goes into ec.
bool remove_link_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (::unlink(path.c_str()) == 0) return true;
  ec.assign(errno, std::generic_category());
  return false;
}

// Skips "." and "..". When readdir gives no type, fstatat supplies one without following links. A
// link is LinkToDir when its target is a folder and File otherwise, even when it dangles. Other
// kinds are Other.
bool list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DirEntry::Kind kind = DirEntry::Other;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                          : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) {
      kind = DirEntry::Dir;
    } else if (type == DT_REG) {
      kind = DirEntry::File;
    } else if (type == DT_LNK) {
      struct stat st;
      bool to_dir = ::fstatat(dfd, n, &st, 0) == 0 && S_ISDIR(st.st_mode);
      kind = to_dir ? DirEntry::LinkToDir : DirEntry::File;
    }
    out.push_back(DirEntry{n, kind});
  }
  ::closedir(d);
  return true;
}

// Returns {0, 0} when stat fails. stat follows links, so a link and its target share one identity.
std::pair<uint64_t, uint64_t> file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Follows links and throws filesystem_error with errno when stat fails.
uint64_t reported_size(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
  }
  return static_cast<uint64_t>(st.st_size);
}

bool read_head(const fs::path& path, size_t limit, std::string& out, std::error_code& ec,
               uint64_t* size, bool regular_only) {
  out.clear();
  ec.clear();
  // O_NONBLOCK makes opening a fifo that has no writer return at once instead of waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    ec.assign(EISDIR, std::generic_category());
    ::close(fd);
    return false;
  }
  // A fifo or socket fails with EINVAL when regular_only is set. Otherwise it succeeds with empty
  // output and size 0, without being read. Devices are read normally.
  if (!S_ISREG(st.st_mode) && (regular_only || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    // A fifo without a writer would block the tool forever.
    if (regular_only) ec.assign(EINVAL, std::generic_category());
    ::close(fd);
    if (size) *size = 0;
    return !regular_only;
  }
  size_t want = limit;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < limit) {
    // For example, with a 1 MiB limit a 10-byte file gets an 11-byte buffer, and reading 11 bytes
    // shows the file grew.
    want = static_cast<size_t>(st.st_size) + 1;  // +1 notices a file that grew meanwhile
  }
  // The first buffer is capped at 1 MiB. It then doubles as needed, never past limit.
  out.resize(std::min<size_t>(want, 1 << 20));
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  // size is the larger of the stat size and the bytes read, so growth seen during the read counts.
  if (size) *size = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), got);
  return true;
}

namespace {

// Spanish words for the refusal message, chosen from the file's mode.
const char* kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "una fifo";
  if (S_ISSOCK(mode)) return "un socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "un dispositivo";
  return "un fichero especial";
}

}  // namespace

bool write_bytes(const fs::path& path, std::string_view bytes, bool append, std::error_code& ec,
                 std::string& refused) {
  ec.clear();
  refused.clear();
  struct stat st;
  // Looked at before opening: opening a fifo or a device can itself block or act.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    refused = not_regular_refusal(path, kind_text(st.st_mode));
    return false;
  }
  // Non-blocking and without truncation until fstat shows a regular file (the entry may
  // have been swapped since the stat).
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  auto fail = [&](int err) {
    ec.assign(err, std::generic_category());
    ::close(fd);
    return false;
  };
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    refused = not_regular_refusal(path, kind_text(st.st_mode));
    ::close(fd);
    return false;
  }
  int fl = ::fcntl(fd, F_GETFL);
  // Switches back to blocking mode once the file is known to be regular, before any byte is
  // written.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(errno);
  // Truncation happens only now, after fstat has confirmed a regular file, so an entry swapped in
  // before the open is never truncated.
  if (!append && ::ftruncate(fd, 0) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // An error from close is returned too, because close can report a write that failed late.
  if (::close(fd) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace tavro_agent::tools::files_detail
