#pragma once
/// The distribution's package manager on Linux: which one is present and the shell command
/// lines that install or remove packages with it (run as root through run_sudo_linux).
/// Pure apart from the search-path lookup, so it builds and is tested on every platform.

#include <optional>
#include <string>
#include <vector>

namespace tavro_agent::tools::linux {

/// The managers looked for, in this order.
const std::vector<std::string>& known_pkg_managers();

/// The first of "apt-get", "dnf", "yum", "pacman", "zypper" on the search path, or none.
std::optional<std::string> pkg_manager();

/// "DEBIAN_FRONTEND=noninteractive apt-get install -y a b", "dnf install -y a b", ...;
/// an unknown manager gives "{manager} install {pkgs}".
std::string install_cmd(const std::string& manager, const std::vector<std::string>& pkgs);

/// The same for removing one package.
std::string remove_cmd(const std::string& manager, const std::string& pkg);

/// Whether `name` may be placed into a package manager's command line: an ASCII letter or
/// digit followed only by ASCII letters, digits and . _ + - : @ (so no blank, line break,
/// quote, shell metacharacter or wildcard, and no leading "-").
bool is_package_name(const std::string& name);

}  // namespace tavro_agent::tools::linux
