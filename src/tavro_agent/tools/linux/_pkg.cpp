/*
 * Maps each supported package manager to its fixed, non-interactive install and remove prefixes,
 * and detects the one present by walking that same table, so detection order and command text live
 * in one place. install_cmd and remove_cmd append package names after single spaces with no
 * quoting, and is_package_name is the check that keeps such a name to one plain shell word.
 * Everything except pkg_manager is pure string work.
 */
#include "tavro_agent/tools/linux/_pkg.h"

#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::linux {

namespace {

struct ManagerLines {
  const char* name;
  const char* install;  // prefix before the package names
  const char* remove;
};

// Order matters: pkg_manager returns the first one found, so a system with both dnf and yum
// reports dnf.
constexpr ManagerLines kManagers[] = {
    {"apt-get", "DEBIAN_FRONTEND=noninteractive apt-get install -y",
     "DEBIAN_FRONTEND=noninteractive apt-get remove -y"},
    {"dnf", "dnf install -y", "dnf remove -y"},
    {"yum", "yum install -y", "yum remove -y"},
    {"pacman", "pacman -S --noconfirm", "pacman -R --noconfirm"},
    {"zypper", "zypper --non-interactive install", "zypper --non-interactive remove"},
};

// Exact-name linear scan; the pointer refers into the static table and stays valid for the whole
// run, and an unknown name gives nullptr.
const ManagerLines* find(const std::string& manager) {
  for (const auto& m : kManagers) {
    if (manager == m.name) return &m;
  }
  return nullptr;
}

// Explicit ranges rather than std::isalnum, so bytes outside ASCII never count as letters or
// digits, whatever the locale.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

const std::vector<std::string>& known_pkg_managers() {
  // Built once on first use, in the same order as kManagers.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& m : kManagers) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

std::optional<std::string> pkg_manager() {
  for (const auto& name : known_pkg_managers()) {
    if (util::which(name)) return name;
  }
  return std::nullopt;
}

std::string install_cmd(const std::string& manager, const std::vector<std::string>& pkgs) {
  const ManagerLines* m = find(manager);
  // An unknown manager falls back to "<manager> install". For example, "dnf" with {"a", "b"} gives
  // "dnf install -y a b", and an empty list leaves only the prefix.
  std::string line = m ? m->install : manager + " install";
  for (const auto& p : pkgs) line += " " + p;
  return line;
}

std::string remove_cmd(const std::string& manager, const std::string& pkg) {
  const ManagerLines* m = find(manager);
  return (m ? std::string(m->remove) : manager + " remove") + " " + pkg;
}

bool is_package_name(const std::string& name) {
  // The first character must be a letter or digit, so "-rf" or ".x" is refused before the loop.
  // "libc6:amd64" passes, and "a b" fails at the blank.
  if (name.empty() || !ascii_alnum(name[0])) return false;
  for (char c : name) {
    if (ascii_alnum(c)) continue;
    switch (c) {
      case '.': case '_': case '+': case '-': case ':': case '@': continue;
      default: return false;
    }
  }
  return true;
}

}  // namespace tavro_agent::tools::linux
