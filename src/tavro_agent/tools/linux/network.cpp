// Network diagnostics on Linux, with whichever of the usual programs are installed.
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/diagnostics.h"

namespace tavro_agent::tools::linux {

// The interface listing is taken first and kept even when the target is refused. A target that
// is_option_like flags never reaches ping, traceroute or the lookup programs.
Json network_diagnostics(std::optional<std::string> target_arg) {
  const std::string target = diag::normalize_target(target_arg);
  Json result = Json::object();
  result["target"] = target;
  util::CommandResult ifc = util::which("ip") ? util::run_cmd({"ip", "addr"}, 10)
                                              : util::run_cmd({"ifconfig"}, 10);
  result["ifconfig"] = base::head_chars(diag::out_or_err(ifc), 4000);
  if (diag::is_option_like(target)) {
    result["error"] = "target invalido";
    return result;
  }
  // Four probes with a 15 second limit.
  result["ping"] = diag::step(util::run_cmd({"ping", "-c", "4", target}, 15), 2000);
  if (util::which("traceroute")) {
    result["tracert"] = diag::step(util::run_cmd({"traceroute", target}, 60), 3000);
  } else if (util::which("tracepath")) {
    result["tracert"] = diag::step(util::run_cmd({"tracepath", target}, 60), 3000);
  } else {
    result["tracert"] = Json{{"error", "traceroute/tracepath no instalados"}};
  }
  // dig is preferred over nslookup, and the loop stops after the first one found. The key stays
  // "nslookup" even when dig ran, and with neither program the key is absent.
  for (const char* lookup : {"dig", "nslookup"}) {
    if (!util::which(lookup)) continue;
    result["nslookup"] = diag::step(util::run_cmd({lookup, target}, 10), 1500);
    break;
  }
  if (util::which("resolvectl")) {
    util::CommandResult dns = util::run_cmd({"resolvectl", "status"}, 10);
    // resolvectl output is kept only when it succeeds; otherwise the key is left out.
    if (dns.code == 0) result["resolvectl"] = base::head_chars(dns.out, 1500);
  }
  return result;
}

}  // namespace tavro_agent::tools::linux
