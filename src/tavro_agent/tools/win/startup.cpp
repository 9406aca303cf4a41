// Programs started at sign-in on Windows: the Run keys and the user's Startup folder.
#include <cstdlib>

#include "tavro_agent/platform/registry.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {

namespace {
constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
}

Json list_startup_items() {
  Json items = Json::array();
  const std::pair<platform::RegistryHive, const char*> keys[] = {
      {platform::RegistryHive::LocalMachine, "HKLM\\"},
      {platform::RegistryHive::CurrentUser, "HKCU\\"},
  };
  for (const auto& [hive, prefix] : keys) {
    // A key that cannot be opened lists nothing.
    for (const auto& [name, data] : platform::system_registry().list_values(hive, kRunKey)) {
      Json e = Json::object();
      e["source"] = std::string(prefix) + kRunKey;
      e["name"] = name;
      e["command"] = data;
      items.push_back(std::move(e));
    }
  }
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    std::filesystem::path folder = std::filesystem::path(appdata) / "Microsoft" / "Windows" /
                                   "Start Menu" / "Programs" / "Startup";
    diag::add_folder_entries(items, folder, [](const std::string&) { return true; });
  }
  Json result = Json::object();
  const size_t count = items.size();
  result["items"] = std::move(items);
  result["count"] = count;
  return result;
}

}  // namespace tavro_agent::tools::win
