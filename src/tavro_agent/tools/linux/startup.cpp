// What starts with a Linux session: XDG autostart entries and enabled systemd services.
#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/diagnostics.h"

namespace tavro_agent::tools::linux {

// Takes the first word of each line and skips blank lines. For example, "ssh.service enabled
// enabled" gives "ssh.service".
Json parse_unit_files(const std::string& output) {
  Json units = Json::array();
  for (const auto& line : base::split_lines(output)) {
    std::string unit = diag::first_word(line);
    if (!unit.empty()) units.push_back(unit);
  }
  return units;
}

Json list_startup_items() {
  namespace fs = std::filesystem;
  Json files = Json::array();
  // The user's autostart folder is read first, then the system-wide one, and only names ending in
  // ".desktop" are listed.
  const fs::path folders[] = {platform::home_directory() / ".config" / "autostart",
                              "/etc/xdg/autostart"};
  for (const auto& folder : folders) {
    diag::add_folder_entries(files, folder, [](const std::string& name) {
      return base::ends_with(name, ".desktop");
    });
  }
  Json units = Json::array();
  util::CommandResult r = util::run_cmd(
      {"systemctl", "list-unit-files", "--type=service", "--state=enabled", "--no-legend"}, 20);
  // A failing systemctl leaves the unit list empty instead of producing an error.
  if (r.code == 0) units = parse_unit_files(r.out);

  Json result = Json::object();
  // count is taken before the moves and before first_n trims the units to 200, so it can exceed
  // the number of units listed.
  const size_t count = files.size() + units.size();
  result["autostart_files"] = std::move(files);
  result["systemd_enabled"] = diag::first_n(units, 200);
  result["count"] = count;
  return result;
}

}  // namespace tavro_agent::tools::linux
