// Removing an application on Windows through winget.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/tool.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {

// Trims the id and refuses anything that is not a plain app id before winget is checked on PATH.
// It then runs a silent, non-interactive uninstall with a 300 s limit. Success means exit code 0,
// and the command output is attached with limits of 3000 and 1000.
Json uninstall_app(std::string app_id_arg) {
  const std::string app_id = base::trim(app_id_arg);
  if (!diag::is_plain_app_id(app_id)) return failure("app_id invalido");
  if (!util::which("winget")) return failure("winget no esta disponible");
  util::CommandResult r =
      util::run_cmd({"winget", "uninstall", "--id", app_id, "--silent",
                     "--accept-source-agreements", "--disable-interactivity"},
                    300);
  Json result = Json::object();
  result["success"] = r.code == 0;
  diag::add_command_output(result, r, 3000, 1000);
  return result;
}

}  // namespace tavro_agent::tools::win
