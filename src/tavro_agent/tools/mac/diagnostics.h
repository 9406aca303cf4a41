#pragma once
/// The macOS diagnostics: the unified log, network, launchd jobs and login items, pending
/// software updates, and Homebrew for removing and installing. Plain C++ over the system's
/// programs, so the set builds and is tested on every platform.

#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools::mac {

using base::Json;

Json get_event_log_errors(int days, std::string log_name);
Json network_diagnostics(std::optional<std::string> target);
Json list_startup_items();
Json check_windows_updates();
Json uninstall_app(std::string app_id);
Json install_diagnostic_tools(bool include_clamav);

/// The `log show` predicate for `log_name` ("Security" narrows to security and auth).
std::string log_predicate(const std::string& log_name);
/// Event records from `log show --style ndjson` output, at most 80.
Json parse_log_ndjson(const std::string& output);
/// {pid, status, label} entries of `launchctl list` (the heading line skipped).
Json parse_launchctl_list(const std::string& output);
/// The names of `get the name of every login item` ("a, b, c").
Json parse_login_items(const std::string& output);
/// The updates of `softwareupdate --list`: the rest of each "* " or "- " line.
Json parse_softwareupdate(const std::string& output);

inline constexpr const char* kLoginItemsScript =
    "tell application \"System Events\" to get the name of every login item";
inline constexpr const char* kNoHomebrew =
    "Homebrew no esta instalado. Instalalo con: /bin/bash -c \"$(curl -fsSL "
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"";

}  // namespace tavro_agent::tools::mac
