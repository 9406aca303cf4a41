/*
 * Provides the file-system helpers and the POSIX cleanup algorithms used by the repair tools.
 * cleanup_walk is a pre-order traversal on an explicit stack; regular_files_bytes uses it to count
 * bytes, and clear_own_temp_files and clear_browser_folders use it to delete. empty_trash deals
 * only with the entries directly inside each trash folder. PosixFlavour decides which symbolic
 * links these algorithms delete. cleanup_roots gives real folders taken from fixed paths and the
 * environment, or the override that ScopedCleanupRootsForTesting installs under a mutex.
 */
#include "tavro_agent/tools/repair_common.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools::repair {

namespace {

std::mutex g_roots_mu;
std::optional<CleanupRoots> g_roots_override;

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both count as absent.
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

fs::path home_folder() {
#if defined(_WIN32)
  if (auto p = env_path("USERPROFILE")) return *p;
  return {};
#else
  if (auto p = env_path("HOME")) return *p;
  // When HOME is unset, the password database entry of the real user is used instead.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return {};
#endif
}

struct OwnStat {
  std::optional<unsigned> owner;
  uintmax_t size = 0;
};

// The entry's own attributes, a link not followed.
std::optional<OwnStat> own_stat(const fs::path& path, std::error_code& ec) {
#if defined(_WIN32)
  // On Windows the owner stays empty, so clear_own_temp_files does not filter by ownership there.
  auto st = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  OwnStat s;
  // Only regular files get a size; every other kind of entry reports 0.
  if (fs::is_regular_file(st)) s.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return s;
#else
  struct stat st {};
  // lstat reads the link itself, so a link reports its own owner and its own size, not those of
  // its target.
  if (::lstat(path.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return OwnStat{static_cast<unsigned>(st.st_uid), static_cast<uintmax_t>(st.st_size)};
#endif
}

// The size of what the path leads to (a link followed), folders included.
std::optional<uintmax_t> followed_size(const fs::path& path, std::error_code& ec) {
#if defined(_WIN32)
  // On Windows a folder reports 0, while on POSIX stat gives the folder entry's own st_size.
  uintmax_t n = fs::is_directory(path, ec) ? 0 : fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return static_cast<uintmax_t>(st.st_size);
#endif
}

// Linux deletes any link; macOS a link only when it leads to a regular file.
bool deletable(const fs::path& path, fs::file_status own, PosixFlavour flavour) {
  if (fs::is_symlink(own)) {
    if (flavour.delete_any_link) return true;
    std::error_code ec;
    // This call follows the link, so a dangling link or a link to a folder gives false.
    return fs::is_regular_file(path, ec);
  }
  return fs::is_regular_file(own);
}

}  // namespace

std::optional<std::string> safe_service_name(const std::string& name) {
  std::string n = base::trim(name);
  if (n.empty()) return std::nullopt;
  // The characters are read as unsigned char, so bytes of 128 and above are simply refused.
  // Example: " nginx.service " becomes "nginx.service", while "a b" is refused.
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return std::nullopt;
  }
  return n;
}

double freed_mb(uintmax_t bytes) {
  // bytes / 2^20 is exact; ties at the first decimal go to the even digit.
  double tenths = std::nearbyint(static_cast<double>(bytes) / 1048576.0 * 10.0);
  return tenths / 10.0;
}

std::string out_or_err_tail(const util::CommandResult& r, size_t n) {
  // The error output is used only when the standard output is completely empty.
  return base::tail_chars(r.out.empty() ? r.err : r.out, n);
}

void cleanup_walk(const fs::path& root,
                  const std::function<bool(const fs::path&, fs::file_status)>& visit) {
  // One open iterator per folder level, so the depth of the tree never deepens the call stack.
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  fs::directory_iterator first(root, ec);
  if (ec) return;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    // An end iterator means the folder is finished, so its level is popped.
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    fs::path path = it->path();
    std::error_code st_ec;
    // The path and status are read before the increment, because incrementing invalidates the
    // current entry.
    fs::file_status own = it->symlink_status(st_ec);
    std::error_code inc_ec;
    it.increment(inc_ec);
    // Setting the iterator to end makes the next loop iteration pop this folder.
    if (inc_ec) it = fs::directory_iterator();  // a folder that fails half-way is left there
    // When the status cannot be read, visit gets a default status that is neither a file nor a
    // folder, and the walk does not descend.
    if (!visit(path, st_ec ? fs::file_status() : own)) return;
    // symlink_status reports a link to a folder as a symlink, so the walk never follows such
    // links.
    if (!st_ec && fs::is_directory(own)) {
      std::error_code sub_ec;
      fs::directory_iterator sub(path, sub_ec);
      // A subfolder that cannot be opened is skipped without any report.
      if (!sub_ec) stack.push_back(std::move(sub));
    }
  }
}

std::optional<uintmax_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file is measured by its target.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

uintmax_t regular_files_bytes(const fs::path& root) {
  uintmax_t total = 0;
  cleanup_walk(root, [&](const fs::path& p, fs::file_status own) {
    // A link counts only when regular_file_size resolves it to a regular file.
    if (fs::is_regular_file(own) || fs::is_symlink(own)) {
      if (auto size = regular_file_size(p)) total += *size;
    }
    return true;
  });
  return total;
}

std::string entry_error(const fs::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

CleanupRoots cleanup_roots() {
  {
    std::lock_guard<std::mutex> lock(g_roots_mu);
    // The override is returned as a copy, taken while the lock is held.
    if (g_roots_override) return *g_roots_override;
  }
  CleanupRoots r;
  r.home = home_folder();
  // Every field is filled on every platform; callers choose the ones they need.
  r.tmp = "/tmp";
  r.temp_env = env_path("TEMP");
  r.windows_temp = "C:\\Windows\\Temp";
  r.local_appdata = env_path("LOCALAPPDATA");
  r.appdata = env_path("APPDATA");
  r.mac_diagnostic_reports = "/Library/Logs/DiagnosticReports";
  r.mac_asl = "/private/var/log/asl";
  return r;
}

ScopedCleanupRootsForTesting::ScopedCleanupRootsForTesting(CleanupRoots roots) {
  std::lock_guard<std::mutex> lock(g_roots_mu);
  // The previous override is saved so that nested scopes restore it in reverse order.
  previous_ = g_roots_override;
  g_roots_override = std::move(roots);
}

ScopedCleanupRootsForTesting::~ScopedCleanupRootsForTesting() {
  std::lock_guard<std::mutex> lock(g_roots_mu);
  g_roots_override = previous_;
}

std::optional<unsigned> current_uid() {
#if defined(_WIN32)
  return std::nullopt;
#else
  return static_cast<unsigned>(::getuid());
#endif
}

std::optional<unsigned> entry_owner(const fs::path& path) {
  std::error_code ec;
  auto st = own_stat(path, ec);
  if (!st) return std::nullopt;
  return st->owner;
}

Json clear_own_temp_files(const std::vector<fs::path>& roots, PosixFlavour flavour) {
  // Ownership is judged against the effective user: the one whose rights do the deleting.
#if defined(_WIN32)
  const std::optional<unsigned> me;
#else
  // The effective user, read once for the whole sweep.
  const std::optional<unsigned> me = static_cast<unsigned>(::geteuid());
#endif
  long long removed = 0;
  uintmax_t bytes = 0;
  std::vector<std::string> errors;
  auto note = [&](const fs::path& p, const std::error_code& ec) {
    // At most 20 error texts are kept, and errors beyond that are not counted.
    if (errors.size() < 20) errors.push_back(entry_error(p, ec));
  };
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    cleanup_walk(root, [&](const fs::path& p, fs::file_status own) {
      std::error_code e;
      auto st = own_stat(p, e);
      if (!st) {
        note(p, e);
        return true;
      }
      // Entries owned by another user are skipped without any report.
      if (me && st->owner && *st->owner != *me) return true;
      // Folders are never removed, only files and links, so the folder tree itself stays in place.
      if (!deletable(p, own, flavour)) return true;
      // A remove that returns false with no error means the entry was already gone; it is recorded
      // as no-such-file.
      if (!fs::remove(p, e) || e) {
        if (!e) e = std::make_error_code(std::errc::no_such_file_or_directory);
        note(p, e);
        return true;
      }
      ++removed;
      // The size comes from lstat, so a removed link adds its own size, not its target's.
      bytes += st->size;
      return true;
    });
  }
  Json out = Json::object();
  out["removed_files"] = removed;
  out["freed_mb"] = freed_mb(bytes);
  out["errors_sample"] = errors;
  return out;
}

Json empty_trash(const fs::path& trash, const std::vector<fs::path>& folders,
                 PosixFlavour flavour) {
  std::error_code ec;
  // A missing trash is reported as success, and the folders are not examined at all.
  if (!fs::exists(trash, ec)) {
    Json out = Json::object();
    out["success"] = true;
    out["freed_mb"] = 0;
    out["note"] = "Sin papelera";
    return out;
  }
  uintmax_t bytes = 0;
  long long errors = 0;
  for (const auto& folder : folders) {
    if (!fs::is_directory(folder, ec)) continue;
    std::vector<fs::directory_entry> entries;
    // Entries are collected before any removal, so deleting does not disturb the listing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    // A listing that fails part-way counts one error, and the entries already read are still
    // processed.
    if (ec) ++errors;
    for (const auto& entry : entries) {
      const fs::path& p = entry.path();
      std::error_code e;
      fs::file_status own = entry.symlink_status(e);
      if (e) {
        ++errors;
        continue;
      }
      if (fs::is_symlink(own) && flavour.delete_any_link) {
        // The size is the target's: a link whose target is gone is an error and stays.
        auto size = followed_size(p, e);
        if (!size || !fs::remove(p, e) || e) {
          ++errors;
          continue;
        }
        bytes += *size;
      } else if (fs::is_symlink(own)) {
        // macOS: a link is emptied out of the trash like the file it stands for.
        uintmax_t size = regular_file_size(p).value_or(0);
        if (!fs::remove(p, e) || e) {
          ++errors;
          continue;
        }
        bytes += size;
      } else if (fs::is_regular_file(own)) {
        uintmax_t size = fs::file_size(p, e);
        // The error is checked before removing, so a file whose size cannot be read stays where it
        // is.
        if (e || !fs::remove(p, e) || e) {
          ++errors;
          continue;
        }
        bytes += size;
      } else if (fs::is_directory(own)) {
        // The size is counted before removal, so failures inside the tree neither reduce the total
        // nor add to the error count.
        bytes += regular_files_bytes(p);
        fs::remove_all(p, e);  // failures inside the tree are ignored
      }
    }
  }
  Json out = Json::object();
  out["success"] = true;
  out["freed_mb"] = freed_mb(bytes);
  out["errors"] = errors;
  return out;
}

Json clear_browser_folders(const std::optional<std::string>& browser,
                           const std::vector<BrowserFolders>& table, PosixFlavour flavour) {
  // When no browser is given, all browsers are cleared. Table names are matched exactly against
  // the lowercased request, so they must be written in lowercase.
  const std::string wanted = browser ? base::to_lower(*browser) : "all";
  std::vector<fs::path> folders;
  for (const auto& row : table) {
    if (wanted == "all" || wanted == row.browser) {
      folders.insert(folders.end(), row.folders.begin(), row.folders.end());
    }
  }
  // An unknown browser, or a browser whose rows list no folders, produces this failure.
  if (folders.empty()) return failure("browser desconocido: " + wanted);

  uintmax_t total = 0;
  Json targets = Json::array();
  for (const auto& folder : folders) {
    Json rec = Json::object();
    rec["path"] = folder.string();
    std::error_code ec;
    // A missing folder is marked "skipped" and gets no freed_mb.
    if (!fs::exists(folder, ec)) {
      rec["status"] = "skipped";
      targets.push_back(rec);
      continue;
    }
    // What was there before deleting is what gets reported.
    uintmax_t bytes = regular_files_bytes(folder);
    // Deletion failures are ignored and folders stay; freed_mb still reports the size measured
    // beforehand.
    cleanup_walk(folder, [&](const fs::path& p, fs::file_status own) {
      if (deletable(p, own, flavour)) {
        std::error_code e;
        fs::remove(p, e);
      }
      return true;
    });
    total += bytes;
    rec["freed_mb"] = freed_mb(bytes);
    targets.push_back(rec);
  }
  Json out = Json::object();
  out["success"] = true;
  out["freed_mb"] = freed_mb(total);
  out["targets"] = targets;
  return out;
}

}  // namespace tavro_agent::tools::repair
