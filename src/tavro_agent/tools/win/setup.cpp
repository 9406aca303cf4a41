// Installing the auxiliary programs on Windows: the bundled installer script, elevated.
#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/tool.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {

std::filesystem::path installer_script() {
  return config().app_root / "tools" / "install_tools.ps1";
}

std::string installer_arguments(const std::filesystem::path& script, bool include_clamav) {
  std::string args = "-ExecutionPolicy Bypass -File \"" + diag::path_text(script) + "\"";
  if (include_clamav) args += " -InstallClamAV";
  return args;
}

Json install_diagnostic_tools(bool include_clamav) {
  return run_installer(installer_script(), include_clamav);
}

Json run_installer(const std::filesystem::path& script, bool include_clamav) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) {
    return failure("No se encuentra el script: " + diag::path_text(script));
  }
  // The installer shows its own window, so this is the one RunAs run that is not hidden.
  util::ElevatedRun run = util::run_elevated_windows(
      "powershell.exe", util::ps_quote(installer_arguments(script, include_clamav)), 900,
      /*hidden=*/false);
  Json result = Json::object();
  result["success"] = run.ok();
  result["elevated_exit_code"] =
      run.elevated_exit_code ? Json(*run.elevated_exit_code) : Json(nullptr);
  result["powershell_exit_code"] = run.outer.code;
  result["stdout"] = base::tail_chars(run.outer.out, 2000);
  result["stderr"] = base::tail_chars(run.outer.err, 1000);
  result["note"] =
      "Si el usuario rechazo el prompt UAC, success=false. Si succes=true, smartctl ya esta "
      "disponible para get_disk_smart.";
  return result;
}

}  // namespace tavro_agent::tools::win
