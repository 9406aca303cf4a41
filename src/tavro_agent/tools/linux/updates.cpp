// Pending package updates, asked of the distribution's package manager.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/_pkg.h"
#include "tavro_agent/tools/linux/diagnostics.h"

namespace tavro_agent::tools::linux {

// Each line is handled by the rule for `manager`, and an unknown manager yields an empty array.
Json parse_pending_updates(const std::string& manager, const std::string& output) {
  Json pkgs = Json::array();
  for (const auto& raw : base::split_lines(output)) {
    if (manager == "apt-get") {
      if (!base::starts_with(raw, "Inst ")) continue;
      // "Inst foo [1.0] (2.0 ...)" gives "foo".
      std::string name = diag::first_word(raw.substr(5));
      if (!name.empty()) pkgs.push_back(name);
    } else if (manager == "dnf" || manager == "yum") {
      // Header lines are skipped, and any other non-blank line yields its first word. For example,
      // "bash.x86_64 5.1 updates" gives "bash.x86_64".
      std::string line = base::trim(raw);
      if (line.empty() || base::starts_with(line, "Last metadata") ||
          base::starts_with(line, "Obsoleting") || base::starts_with(line, "Security:")) {
        continue;
      }
      pkgs.push_back(diag::first_word(line));
    } else if (manager == "pacman") {
      std::string name = diag::first_word(raw);
      if (!name.empty()) pkgs.push_back(name);
    } else if (manager == "zypper") {
      // Only table rows beginning "v |" are read. Splitting "v | repo | curl | 1 | 2" on '|' gives
      // " curl " as field 2, which trims to "curl". The last field runs to the end of the line
      // because bar is npos.
      if (!base::starts_with(raw, "v |")) continue;
      std::vector<std::string> fields;
      size_t start = 0;
      while (true) {
        size_t bar = raw.find('|', start);
        fields.push_back(raw.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      if (fields.size() > 2) pkgs.push_back(base::trim(fields[2]));
    }
  }
  return pkgs;
}

namespace {

util::CommandResult list_pending(const std::string& manager) {
  if (manager == "apt-get") {
    // Refreshes the lists when allowed (root); without root it fails and changes nothing.
    util::run_cmd({"apt-get", "update"}, 120);
    return util::run_cmd({"apt-get", "-s", "upgrade"}, 120);
  }
  // The exit code is not consulted by check_windows_updates, so a non-zero check-update status
  // still has its output parsed.
  if (manager == "dnf" || manager == "yum") return util::run_cmd({manager, "-q", "check-update"}, 180);
  if (manager == "pacman") return util::run_cmd({"pacman", "-Qu"}, 60);
  // Any other name lands here; pkg_manager only ever yields one of the five known managers.
  return util::run_cmd({"zypper", "list-updates"}, 120);
}

}  // namespace

Json check_windows_updates() {
  std::optional<std::string> manager = pkg_manager();
  if (!manager) return Json{{"error", kNoPackageManager}};
  util::CommandResult r = list_pending(*manager);
  Json pkgs = parse_pending_updates(*manager, r.out);
  Json result = Json::object();
  result["manager"] = *manager;
  result["available_updates"] = diag::first_n(pkgs, 200);
  // count is taken before first_n trims the list to 200.
  result["count"] = pkgs.size();
  result["raw"] = base::tail_chars(diag::out_or_err(r), 2000);
  return result;
}

}  // namespace tavro_agent::tools::linux
