// Installing smartmontools (and ClamAV) on macOS with Homebrew.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/mac/diagnostics.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::mac {

Json install_diagnostic_tools(bool include_clamav) {
  // Run by its path: a search path without Homebrew's folder would not find it by name.
  std::optional<std::string> brew = util::which_or_known("brew");
  if (!brew) return failure(kNoHomebrew);
  std::vector<std::string> argv{*brew, "install", "smartmontools"};
  if (include_clamav) argv.push_back("clamav");
  util::CommandResult r = util::run_cmd(argv, 900);
  Json result = Json::object();
  result["success"] = r.code == 0;
  diag::add_command_output(result, r, 2500, 1000);
  result["note"] = "Tras la instalacion las nuevas herramientas estan en /opt/homebrew o /usr/local.";
  return result;
}

}  // namespace tavro_agent::tools::mac
