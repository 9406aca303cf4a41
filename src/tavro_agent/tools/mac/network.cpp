// Network diagnostics on macOS: ifconfig, ping, traceroute, dig or nslookup, scutil --dns.
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace tavro_agent::tools::mac {

// ifconfig runs before the target check, so its output is returned even for a refused target. A
// target that looks like a command-line option stops here, before ping, traceroute and the lookup
// receive it.
Json network_diagnostics(std::optional<std::string> target_arg) {
  const std::string target = diag::normalize_target(target_arg);
  Json result = Json::object();
  result["target"] = target;
  result["ifconfig"] = base::head_chars(diag::out_or_err(util::run_cmd({"ifconfig"}, 10)), 4000);
  if (diag::is_option_like(target)) {
    result["error"] = "target invalido";
    return result;
  }
  result["ping"] = diag::step(util::run_cmd({"ping", "-c", "4", target}, 15), 2000);
  result["tracert"] = diag::step(
      util::run_cmd({"traceroute", "-w", "2", "-m", "10", target}, 60), 3000);
  // dig is used when it is found, otherwise nslookup. Either way the result is stored under
  // "nslookup".
  const char* lookup = util::which("dig") ? "dig" : "nslookup";
  result["nslookup"] = diag::step(util::run_cmd({lookup, target}, 10), 1500);
  util::CommandResult dns = util::run_cmd({"scutil", "--dns"}, 10);
  // The DNS configuration is added only when scutil succeeds; on failure the member is absent.
  if (dns.code == 0) result["scutil_dns"] = base::head_chars(dns.out, 1500);
  return result;
}

}  // namespace tavro_agent::tools::mac
