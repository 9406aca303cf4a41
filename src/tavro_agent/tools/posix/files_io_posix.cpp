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

std::string expand_user(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  size_t slash = p.find('/');
  std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = platform::home_directory().string();
  } else {
    passwd* pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir) return p;  // unknown user: left as written
    home = pw->pw_dir;
  }
  std::string rest = slash == std::string::npos ? "" : p.substr(slash);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

void split_into(const std::string& p, std::deque<std::string>& parts, bool front) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) v.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  if (front) {
    parts.insert(parts.begin(), v.begin(), v.end());
  } else {
    parts.insert(parts.end(), v.begin(), v.end());
  }
}

std::string parent_of(const std::string& p) {
  size_t k = p.rfind('/');
  return (k == 0 || k == std::string::npos) ? "/" : p.substr(0, k);
}

}  // namespace

fs::path resolve_path(const std::string& path) {
  std::string p = expand_user(path);
  if (p.empty() || p[0] != '/') {
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    p = cwd + "/" + p;
  }
  std::deque<std::string> parts;
  split_into(p, parts, false);
  std::string resolved = "/";
  int links = 0;
  while (!parts.empty()) {
    std::string comp = std::move(parts.front());
    parts.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    std::string candidate = resolved == "/" ? "/" + comp : resolved + "/" + comp;
    struct stat st;
    if (links < 40 && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n > 0) {
        ++links;
        target.resize(static_cast<size_t>(n));
        if (target[0] == '/') resolved = "/";
        split_into(target, parts, true);
        continue;
      }
    }
    resolved = std::move(candidate);
  }
  return fs::path(resolved);
}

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

std::pair<uint64_t, uint64_t> file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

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
  if (!S_ISREG(st.st_mode) && (regular_only || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    // A fifo without a writer would block the tool forever.
    if (regular_only) ec.assign(EINVAL, std::generic_category());
    ::close(fd);
    if (size) *size = 0;
    return !regular_only;
  }
  size_t want = limit;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < limit) {
    want = static_cast<size_t>(st.st_size) + 1;  // +1 notices a file that grew meanwhile
  }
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
  if (size) *size = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), got);
  return true;
}

bool write_bytes(const fs::path& path, std::string_view bytes, bool append,
                 std::error_code& ec) {
  ec.clear();
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace tavro_agent::tools::files_detail
