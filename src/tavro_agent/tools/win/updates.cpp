// The most recently installed Windows updates, from Get-HotFix.
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {

Json check_windows_updates() {
  util::CommandResult r = util::run_powershell(kHotfixScript, 30);
  Json result = Json::object();
  result["exit_code"] = r.code;
  result["error"] = r.code != 0 ? Json(r.err) : Json(nullptr);
  result["recent_hotfixes"] = diag::json_list(r.out);
  return result;
}

}  // namespace tavro_agent::tools::win
