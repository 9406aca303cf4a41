// Installing smartmontools (and ClamAV) with the distribution's package manager, as root.
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/_pkg.h"
#include "tavro_agent/tools/linux/diagnostics.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::linux {

// smartmontools is always installed and clamav only on request. Both names are fixed constants, so
// they go straight into install_cmd. For apt-get with clamav the line is
// "DEBIAN_FRONTEND=noninteractive apt-get install -y smartmontools clamav", with 900 seconds
// allowed for downloads.
Json install_diagnostic_tools(bool include_clamav) {
  std::optional<std::string> manager = pkg_manager();
  if (!manager) return failure(kNoPackageManager);
  std::vector<std::string> pkgs{"smartmontools"};
  if (include_clamav) pkgs.push_back("clamav");
  util::CommandResult r = util::run_sudo_linux(install_cmd(*manager, pkgs), 900);
  Json result = Json::object();
  result["success"] = r.code == 0;
  result["manager"] = *manager;
  diag::add_command_output(result, r, 2500, 1000);
  return result;
}

}  // namespace tavro_agent::tools::linux
