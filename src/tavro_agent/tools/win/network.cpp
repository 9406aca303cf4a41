// Network diagnostics on Windows: ipconfig, ping, tracert and nslookup.
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {

// ipconfig runs and is reported, capped at 4000 characters, even when the target is then refused
// as option-like. The target reaches the per-target commands only after that check. ping sends 4
// echoes, and tracert stops at 10 hops with a 1500 ms wait. The time limits are 15, 40 and 10 s,
// and the output caps are 2000, 3000 and 1500.
Json network_diagnostics(std::optional<std::string> target_arg) {
  const std::string target = diag::normalize_target(target_arg);
  Json result = Json::object();
  result["target"] = target;
  result["ifconfig"] =
      base::head_chars(diag::out_or_err(util::run_cmd({"ipconfig", "/all"}, 15)), 4000);
  if (diag::is_option_like(target)) {
    result["error"] = "target invalido";
    return result;
  }
  result["ping"] = diag::step(util::run_cmd({"ping", "-n", "4", target}, 15), 2000);
  result["tracert"] =
      diag::step(util::run_cmd({"tracert", "-h", "10", "-w", "1500", target}, 40), 3000);
  result["nslookup"] = diag::step(util::run_cmd({"nslookup", target}, 10), 1500);
  return result;
}

}  // namespace tavro_agent::tools::win
