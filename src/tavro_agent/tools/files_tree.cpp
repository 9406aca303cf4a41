// The tools that move, copy and delete whole entries: move_path, copy_path, delete_path.
#include <algorithm>
#include <set>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace fs = std::filesystem;
using namespace files_detail;

namespace {

// Python's repr of a text, as collected copy failures are listed.
std::string py_repr(const std::string& s) {
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + q;
}

struct CopyFailure {
  std::string src, dst, why;
};

std::string describe(const std::vector<CopyFailure>& failures) {
  std::string out = "[";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i) out += ", ";
    out += "(" + py_repr(failures[i].src) + ", " + py_repr(failures[i].dst) + ", " +
           py_repr(failures[i].why) + ")";
  }
  return out + "]";
}

// Modification time and permission bits of `src` onto `dst`.
void copy_stat(const fs::path& src, const fs::path& dst, std::error_code& ec) {
  auto perms = fs::status(src, ec).permissions();
  if (ec) return;
  auto mtime = fs::last_write_time(src, ec);
  if (ec) return;
  fs::permissions(dst, perms, fs::perm_options::replace, ec);
  if (ec) return;
  fs::last_write_time(dst, mtime, ec);
}

// A file's content (links followed) with its modification time and permission bits.
bool copy_file_with_stat(const fs::path& src, const fs::path& dst, std::error_code& ec) {
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (!ec) copy_stat(src, dst, ec);
  return !ec;
}

// A tree into `dst`, merging with what is there. `keep_links` copies links as links (the
// move across volumes); otherwise they are followed, and a link that leads back to a folder
// being copied is a failure instead of an endless copy.
using Identity = std::pair<uint64_t, uint64_t>;

void copy_tree(const fs::path& src, const fs::path& dst, bool keep_links,
               std::vector<CopyFailure>& failures, std::set<Identity>& ancestors) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    failures.push_back({shown(src), shown(dst), os_error_text(ec, src)});
    return;
  }
  fs::create_directories(dst, ec);
  if (!ec && !fs::is_directory(dst)) ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    failures.push_back({shown(src), shown(dst), os_error_text(ec, dst)});
    return;
  }
  for (const auto& e : entries) {
    fs::path s = e.path(), d = dst / s.filename();
    std::error_code sec;
    bool link = e.is_symlink(sec);
    if (link && keep_links) {
      fs::path target = fs::read_symlink(s, sec);
      if (!sec) {
        fs::remove(d, sec);
        fs::create_symlink(target, d, sec);
      }
      if (sec) failures.push_back({shown(s), shown(d), os_error_text(sec, s)});
      continue;
    }
    if (e.is_directory(sec)) {
      Identity id = file_identity(s);
      if (id != Identity{0, 0} && ancestors.count(id)) {
        failures.push_back({shown(s), shown(d),
                            os_error_text(std::make_error_code(std::errc::too_many_symbolic_link_levels), s)});
        continue;
      }
      ancestors.insert(id);
      copy_tree(s, d, keep_links, failures, ancestors);
      ancestors.erase(id);
      continue;
    }
    if (!copy_file_with_stat(s, d, sec)) {
      failures.push_back({shown(s), shown(d), os_error_text(sec, s)});
    }
  }
  copy_stat(src, dst, ec);
  if (ec) failures.push_back({shown(src), shown(dst), os_error_text(ec, dst)});
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

Json moved_or_copied(const fs::path& src, const fs::path& dst) {
  Json r = Json::object();
  r["success"] = true;
  r["src"] = shown(src);
  r["dst"] = shown(dst);
  return r;
}

bool make_parent(const fs::path& p, std::string& error) {
  std::error_code ec;
  if (p.parent_path().empty()) return true;
  fs::create_directories(p.parent_path(), ec);
  if (ec) error = os_error_text(ec, p.parent_path());
  return !ec;
}

bool is_inside(const fs::path& child, const fs::path& parent) {
  auto c = child.lexically_normal(), p = parent.lexically_normal();
  auto [pi, ci] = std::mismatch(p.begin(), p.end(), c.begin(), c.end());
  return pi == p.end();
}

}  // namespace

Json move_path(std::string src, std::string dst) {
  fs::path s = resolve_path(src), d = resolve_path(dst);
  std::error_code ec;
  if (!fs::exists(fs::status(s, ec))) return failure("No existe el origen: " + shown(s));
  std::string error;
  if (!make_parent(d, error)) return failure(error);
  fs::path target = d;
  if (fs::is_directory(fs::status(d, ec))) {
    target = d / s.filename();
    if (fs::exists(fs::symlink_status(target, ec))) {
      return failure("Destination path '" + shown(target) + "' already exists");
    }
  }
  fs::rename(s, target, ec);
  if (!ec) return moved_or_copied(s, d);
  if (ec != std::errc::cross_device_link) return failure(os_error_text(ec, s, target));
  // Another volume: copy with metadata (links stay links), then remove the source.
  if (fs::is_directory(fs::symlink_status(s, ec))) {
    if (is_inside(target, s)) {
      return failure("Cannot move a directory '" + shown(s) + "' into itself '" +
                     shown(target) + "'.");
    }
    std::vector<CopyFailure> failures;
    std::set<Identity> ancestors;
    copy_tree(s, target, true, failures, ancestors);
    if (!failures.empty()) return failure(describe(failures));
    fs::remove_all(s, ec);
  } else {
    if (!copy_file_with_stat(s, target, ec)) return failure(os_error_text(ec, s, target));
    fs::remove(s, ec);
  }
  if (ec) return failure(os_error_text(ec, s));
  return moved_or_copied(s, d);
}

Json copy_path(std::string src, std::string dst) {
  fs::path s = resolve_path(src), d = resolve_path(dst);
  std::error_code ec;
  auto st = fs::status(s, ec);
  if (!fs::exists(st)) return failure("No existe el origen: " + shown(s));
  std::string error;
  if (!make_parent(d, error)) return failure(error);
  if (fs::is_directory(st)) {
    std::vector<CopyFailure> failures;
    std::set<Identity> ancestors{file_identity(s)};
    copy_tree(s, d, false, failures, ancestors);
    if (!failures.empty()) return failure(describe(failures));
    return moved_or_copied(s, d);
  }
  fs::path target = fs::is_directory(fs::status(d, ec)) ? d / s.filename() : d;
  if (same_file(s, target)) {
    return failure(py_repr(shown(s)) + " and " + py_repr(shown(target)) +
                   " are the same file");
  }
  if (!copy_file_with_stat(s, target, ec)) return failure(os_error_text(ec, s, target));
  return moved_or_copied(s, d);
}

Json delete_path(std::string path, bool recursive) {
  // An empty path would stand for the whole working directory.
  if (base::trim(path).empty()) return failure("ruta vacia");
  // The entry itself: a link named here is the link, never the tree it points to.
  fs::path p = resolve_entry_path(path);
  std::error_code ec;
  auto lst = fs::symlink_status(p, ec);
  if (!fs::exists(lst)) return failure("No existe: " + shown(p));
  bool to_dir = false;
  if (is_link_entry(p, to_dir)) {
    // What rmdir answers for a link: the folder behind it is not the caller's to delete here.
    if (to_dir) return failure(os_error_text(std::make_error_code(std::errc::not_a_directory), p));
    remove_link_entry(p, ec);
  } else if (fs::is_directory(lst)) {
    if (recursive) {
      fs::remove_all(p, ec);  // links inside are removed, never followed
    } else {
      fs::remove(p, ec);  // only an empty folder
    }
  } else {
    fs::remove(p, ec);
  }
  if (ec) return failure(os_error_text(ec, p));
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  r["deleted"] = true;
  return r;
}

}  // namespace tavro_agent::tools
