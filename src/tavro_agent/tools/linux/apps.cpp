// Removing a package with the distribution's package manager, as root.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/_pkg.h"
#include "tavro_agent/tools/linux/diagnostics.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::linux {

Json uninstall_app(std::string app_id_arg) {
  const std::string app_id = base::trim(app_id_arg);
  // The name goes into a root shell's command line: only plain package names pass.
  if (!is_package_name(app_id)) return failure("app_id invalido");
  std::optional<std::string> manager = pkg_manager();
  if (!manager) return failure(kNoPackageManager);
  util::CommandResult r = util::run_sudo_linux(remove_cmd(*manager, app_id), 300);
  Json result = Json::object();
  result["success"] = r.code == 0;
  result["manager"] = *manager;
  diag::add_command_output(result, r, 3000, 1000);
  return result;
}

}  // namespace tavro_agent::tools::linux
