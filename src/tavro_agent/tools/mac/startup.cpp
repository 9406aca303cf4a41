// What starts with a macOS session: launchd property lists, loaded jobs and login items.
#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace tavro_agent::tools::mac {

// Each line after the heading is split with a limit of three fields, and lines with fewer are
// skipped. pid and status stay text, so a "-" pid is kept as written.
Json parse_launchctl_list(const std::string& output) {
  Json jobs = Json::array();
  auto lines = base::split_lines(output);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the heading
    auto f = diag::split_fields(lines[i], 3);
    if (f.size() < 3) continue;
    Json job = Json::object();
    job["pid"] = f[0];
    job["status"] = f[1];
    job["label"] = f[2];
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Splits the script's comma-separated output into trimmed names and drops empty pieces, so " Mail,
// , Notes\n" gives ["Mail", "Notes"]. Output that is only whitespace gives an empty array.
Json parse_login_items(const std::string& output) {
  Json names = Json::array();
  if (base::trim(output).empty()) return names;
  size_t start = 0;
  // `<=` lets the piece after the last comma be read. The break on npos is what ends the loop.
  while (start <= output.size()) {
    size_t comma = output.find(',', start);
    std::string name = base::trim(
        output.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

Json list_startup_items() {
  namespace fs = std::filesystem;
  Json files = Json::array();
  const fs::path folders[] = {platform::home_directory() / "Library" / "LaunchAgents",
                              "/Library/LaunchAgents", "/Library/LaunchDaemons"};
  for (const auto& folder : folders) {
    // Keeps names ending in ".plist" and names with no extension.
    diag::add_folder_entries(files, folder, [](const std::string& name) {
      const fs::path ext = fs::path(name).extension();
      return ext.empty() || ext == ".plist";
    });
  }
  Json loaded = Json::array();
  util::CommandResult lc = util::run_cmd({"launchctl", "list"}, 15);
  // A failing launchctl or osascript leaves its list empty instead of failing the whole tool.
  if (lc.code == 0) loaded = parse_launchctl_list(lc.out);
  Json login = Json::array();
  util::CommandResult li = util::run_cmd({"osascript", "-e", kLoginItemsScript}, 15);
  if (li.code == 0) login = parse_login_items(li.out);

  Json result = Json::object();
  // The count is taken over the full loaded list before it is cut to 80, so count can exceed the
  // number of entries returned.
  const size_t count = files.size() + loaded.size() + login.size();
  result["plist_files"] = std::move(files);
  result["launchctl_loaded"] = diag::first_n(loaded, 80);
  result["login_items"] = std::move(login);
  result["count"] = count;
  return result;
}

}  // namespace tavro_agent::tools::mac
