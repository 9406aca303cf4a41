// Removing an application on macOS through Homebrew: the cask first, then the formula.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/mac/diagnostics.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::mac {

// The name is trimmed and checked with is_plain_app_id before it reaches any brew argument list.
Json uninstall_app(std::string app_id_arg) {
  const std::string app_id = base::trim(app_id_arg);
  if (!diag::is_plain_app_id(app_id)) return failure("app_id invalido");
  std::optional<std::string> brew = util::which_or_known("brew");
  if (!brew) return failure("Homebrew (brew) no esta instalado");
  // The cask removal is tried first, and the formula only if it fails. The merged result takes the
  // formula attempt's code and joins both attempts' out and err with a newline.
  util::CommandResult r = util::run_cmd({*brew, "uninstall", "--cask", app_id}, 300);
  if (r.code != 0) {
    util::CommandResult formula = util::run_cmd({*brew, "uninstall", app_id}, 300);
    r = {formula.code, r.out + "\n" + formula.out, r.err + "\n" + formula.err};
  }
  Json result = Json::object();
  result["success"] = r.code == 0;
  diag::add_command_output(result, r, 3000, 1000);
  return result;
}

}  // namespace tavro_agent::tools::mac
