// Pending macOS software updates, from softwareupdate --list.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace tavro_agent::tools::mac {

// Keeps only the lines that, once trimmed, start with "* " or "- ", and returns the text after
// that two-character marker. For example, "   * Label: X" gives "Label: X".
Json parse_softwareupdate(const std::string& output) {
  Json updates = Json::array();
  for (const auto& raw : base::split_lines(output)) {
    std::string line = base::trim(raw);
    if (base::starts_with(line, "* ") || base::starts_with(line, "- ")) {
      updates.push_back(line.substr(2));
    }
  }
  return updates;
}

Json check_windows_updates() {
  // The exit code is reported but not checked. Updates are parsed from stdout either way, and raw
  // keeps the last 2000 characters of the output or the error text.
  util::CommandResult r = util::run_cmd({"softwareupdate", "--list"}, 60);
  Json result = Json::object();
  result["exit_code"] = r.code;
  result["available_updates"] = parse_softwareupdate(r.out);
  result["raw"] = base::tail_chars(diag::out_or_err(r), 2000);
  return result;
}

}  // namespace tavro_agent::tools::mac
