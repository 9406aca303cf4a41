/*
 * Helpers shared by the file tools: path resolution, error texts in Python's OSError form, local
 * timestamps and a pruned directory walk. resolve_path and resolve_entry_path refuse a NUL byte or
 * an unusable working directory with PathError before any OS call. resolve_entry_path resolves
 * only the parent through resolve_path and then adds the last name back, mapped from its shown
 * form by name_from_shown. walk_files replaces recursion with an explicit stack of frames and
 * reuses one listing buffer for every directory.
 */
#include "tavro_agent/tools/files_fs.h"

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/time_format.h"

namespace tavro_agent::tools::files_detail {
namespace fs = std::filesystem;

// Exact byte comparison against the 18 names, so "Build" or "node_modules2" are still entered.
bool is_ignored_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kIgnored = {
      ".hg",    ".git",  ".svn",   ".idea",        ".next",         ".venv",
      ".cache", ".vscode", ".mypy_cache", ".pytest_cache", "bin",   "obj",
      "dist",   "venv",  "build",  "target",       "__pycache__",   "node_modules"};
  for (auto n : kIgnored) {
    if (n == name) return true;
  }
  return false;
}

std::string shown(const std::string& raw) { return base::escape_undecodable(raw); }

std::string name_from_shown(const std::string& dir, const std::string& name) {
  std::string raw = base::unescape_undecodable(name);
  // The name is kept as given unless it is exactly a private-use form: either unescaping changes
  // nothing, or escaping the result does not rebuild the same text.
  if (raw == name || base::escape_undecodable(raw) != name) return name;
  std::error_code ec;
  // An entry that really carries the private-use characters wins over the bytes they stand for.
  // symlink_status counts a dangling link too, and a lookup error counts as absent, so the raw
  // bytes are used.
  if (fs::exists(fs::symlink_status(from_utf8(join_path(dir, name)), ec))) return name;
  return raw;
}

namespace {

[[noreturn]] void refuse_nul(const std::string& path) {
  throw PathError("Ruta no valida: contiene un caracter nulo (\\u0000), que el sistema no "
                  "admite en las rutas; no se ha hecho nada: " +
                  base::replace_all(shown(path), std::string(1, '\0'), "\\u0000"));
}

#ifdef _WIN32
bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
bool is_separator(char c) { return c == '/'; }
#endif

}  // namespace

fs::path working_directory_for(const std::string& path) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // A working directory that still resolves but is no longer a directory is reported as missing.
  // If the is_directory check itself fails, its own error is kept.
  if (!ec && !fs::is_directory(cwd, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  // When the directory is not usable, the function always throws, so calling it only for that
  // effect is enough.
  if (!ec) return cwd;
  std::string what = path.empty() ? std::string("una ruta vacia")
                                  : "la ruta relativa '" + shown(path) + "'";
  throw PathError("No se puede usar " + what +
                  ": el directorio de trabajo del agente ya no existe o no se puede leer (" +
                  ec.message() + "); indica una ruta absoluta.");
}

fs::path resolve_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) refuse_nul(path);
  return resolve_os_path(path);
}

fs::path resolve_entry_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) refuse_nul(path);
  std::string p = path;
  while (p.size() > 1 && is_separator(p.back())) p.pop_back();
  size_t cut = p.size();
  while (cut > 0 && !is_separator(p[cut - 1])) --cut;
  std::string name = p.substr(cut);
  // These are resolved as a whole path: an empty name (the root), "." and "..", and a "~"
  // component with no directory before it.
  bool special = name.empty() || name == "." || name == ".." || (cut == 0 && name[0] == '~');
#ifdef _WIN32
  special = special || name.find(':') != std::string::npos;  // a drive, or drive-relative
#endif
  if (special) return resolve_path(path);
  fs::path dir;
  try {
    dir = resolve_path(p.substr(0, cut));
  } catch (const PathError&) {
    // When the working directory is gone, this throws a new PathError naming the caller's whole
    // path rather than its parent. Otherwise the parent's own error is rethrown.
    working_directory_for(path);  // names the path the caller gave
    throw;
  }
  std::string raw_dir = utf8(dir);
  // Only the last component is mapped from its shown form, checked against the resolved parent
  // directory.
  return from_utf8(join_path(raw_dir, name_from_shown(raw_dir, name)));
}

std::string not_regular_refusal(const fs::path& path, std::string_view what) {
  return "No es un fichero regular (es " + std::string(what) +
         "); no se escribe en el, para no bloquear ni tocar un dispositivo: " + shown(path);
}

namespace {

std::string quoted(const fs::path& p) {
  std::string s = shown(p);
  // Python-style quoting: double quotes only when the text has a single quote and no double quote,
  // so it's becomes "it's".
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  return q + s + q;
}

std::string errno_prefix(const std::error_code& ec) {
  return "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
}

}  // namespace

std::string os_error_text(const std::error_code& ec, const fs::path& path) {
  return errno_prefix(ec) + ": " + quoted(path);
}

std::string os_error_text(const std::error_code& ec, const fs::path& path, const fs::path& path2) {
  return errno_prefix(ec) + ": " + quoted(path) + " -> " + quoted(path2);
}

std::string os_error_text(const fs::filesystem_error& e) {
  // An error that carries no path gives just "[Errno n] message".
  if (e.path1().empty()) return errno_prefix(e.code());
  if (e.path2().empty()) return os_error_text(e.code(), e.path1());
  return os_error_text(e.code(), e.path1(), e.path2());
}

int64_t to_epoch_seconds(fs::file_time_type t) {
  auto sys = fs::file_time_type::clock::to_sys(t);
  // Flooring rounds toward negative infinity, so half a second before 1970 becomes -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::string local_iso_time_from_epoch(int64_t seconds) {
  return base::format_local_time(seconds, "%Y-%m-%dT%H:%M:%S");
}

std::string local_iso_time(fs::file_time_type t) {
  return local_iso_time_from_epoch(to_epoch_seconds(t));
}

// ---- walking --------------------------------------------------------------------------------

std::string join_path(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  constexpr char kSep = '\\';
  // No separator is added when dir already ends with one, so "/" and "etc" give "/etc". An empty
  // dir gives the separator followed by the name.
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
#else
  constexpr char kSep = '/';
  if (!dir.empty() && dir.back() == '/') return dir + name;
#endif
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += kSep;
  out += name;
  return out;
}

void walk_files(const std::string& root,
                const std::function<bool(const std::string&, const std::string&)>& on_file) {
  struct Frame {
    std::string dir;
    std::vector<std::string> subdirs;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<DirEntry> entries;
  // Lists `dir`, reports its files and pushes its subdirectories; false when told to stop.
  auto enter = [&](std::string dir) {
    entries.clear();
    // An unreadable directory is skipped, but the walk goes on.
    if (!list_dir(dir, entries)) return true;
    Frame f;
    f.dir = std::move(dir);
    for (auto& e : entries) {
      if (e.kind == DirEntry::Dir) {
        if (!is_ignored_dir(e.name)) f.subdirs.push_back(std::move(e.name));
      } else if (e.kind != DirEntry::LinkToDir) {
        // Files and Other entries are reported before any subdirectory is entered. Links to
        // directories are never reported nor followed.
        if (!on_file(f.dir, e.name)) return false;
      }
    }
    stack.push_back(std::move(f));
    return true;
  };
  if (!enter(root)) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.subdirs.size()) {
      stack.pop_back();
      continue;
    }
    // The child path is built and next advanced before enter runs, because enter's push_back can
    // reallocate the stack and invalidate top.
    std::string child = join_path(top.dir, top.subdirs[top.next++]);
    if (!enter(std::move(child))) return;
  }
}

bool has_nul(std::string_view bytes, size_t n) {
  // Taking the minimum keeps the scan inside the bytes when n is larger than the data.
  return std::memchr(bytes.data(), 0, std::min(n, bytes.size())) != nullptr;
}

std::string read_all(const fs::path& path) {
  std::string out;
  std::error_code ec;
  // A limit of SIZE_MAX reads the whole file, and a failed read is turned into a filesystem_error
  // tagged "read".
  if (!read_head(path, SIZE_MAX, out, ec)) throw fs::filesystem_error("read", path, ec);
  return out;
}

}  // namespace tavro_agent::tools::files_detail
