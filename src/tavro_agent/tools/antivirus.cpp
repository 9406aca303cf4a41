/*
 * Finds the ClamAV command-line scanner and runs one recursive scan over the folders where users
 * usually keep downloaded files, returning the outcome as JSON. clamav_scan_targets builds the
 * folder list from the environment, and clamav_quick_scan runs clamscan through util::run_cmd, so
 * a test's ScopedCommandRunner sees the whole argument list.
 */
#include "tavro_agent/tools/antivirus.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools {

using base::Json;
namespace fs = std::filesystem;

std::vector<std::string> clamav_scan_targets() {
  std::vector<std::string> targets;
  for (const char* var : {"USERPROFILE", "TEMP"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    // The variable's bytes are taken as UTF-8 so a non-ASCII user name survives; u8string turns
    // the path back into UTF-8 text below.
    const fs::path base(std::u8string(value, value + std::strlen(value)));
    for (const fs::path& candidate : {base / "Downloads", base / "Desktop", base}) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      std::u8string s = candidate.u8string();
      targets.emplace_back(s.begin(), s.end());
    }
  }
  return targets;
}

Json clamav_quick_scan() {
  Json out = Json::object();
  auto clamscan = util::locate("clamscan.exe");
  if (!clamscan) {
    out["available"] = false;
    out["reason"] = "clamscan no encontrado (PATH ni rutas conocidas)";
    return out;
  }
  std::vector<std::string> targets = clamav_scan_targets();
  if (targets.empty()) {
    out["available"] = true;
    out["reason"] = "no se hallaron carpetas a escanear";
    return out;
  }
  // Recursive, infected files only, files over 50 MB skipped.
  std::vector<std::string> argv{*clamscan, "-ri", "--max-filesize=50M"};
  argv.insert(argv.end(), targets.begin(), targets.end());
  // A scan that outlives the 300 seconds comes back with exit_code 124 (kTimeoutExit) rather than
  // as an exception.
  util::CommandResult r = util::run_cmd(argv, 300);
  out["available"] = true;
  out["exit_code"] = r.code;
  // Standard output is reported, or the error text when standard output is empty, cut to 6000
  // characters.
  out["report"] = base::head_chars(r.out.empty() ? r.err : r.out, 6000);
  return out;
}

}  // namespace tavro_agent::tools
