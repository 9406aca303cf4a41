/*
 * Decides for each tool call whether the user must approve it, using a fixed set of destructive
 * tools that keep asking even in auto mode.
 */
#include "tavro_agent/auto_mode.h"

namespace tavro_agent {

const std::set<std::string>& DESTRUCTIVE() {
  static const std::set<std::string> set{"delete_path",      "delete_memory",    "uninstall_app",
                                         "clear_temp_files", "run_disk_cleanup", "empty_recycle_bin",
                                         "clear_browser_cache"};
  return set;
}

// In auto mode "delete_path" still asks when its base requires it, while other names do not ask.
bool requires_confirmation_in_mode(const std::string& tool_name, bool auto_mode,
                                   bool base_requires) {
  if (!base_requires) return false;
  if (!auto_mode) return true;
  return DESTRUCTIVE().count(tool_name) > 0;
}

}  // namespace tavro_agent
