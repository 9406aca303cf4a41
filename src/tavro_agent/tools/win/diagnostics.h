#pragma once
/// The Windows diagnostics: event log, network, startup items, installed updates, removal
/// through winget and the installer of the auxiliary programs. Plain C++ over PowerShell and
/// the registry interface, so the set builds and is tested on every platform.

#include <filesystem>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools::win {

using base::Json;

Json get_event_log_errors(int days, std::string log_name);
Json network_diagnostics(std::optional<std::string> target);
Json list_startup_items();
Json check_windows_updates();
Json uninstall_app(std::string app_id);
Json install_diagnostic_tools(bool include_clamav);

/// "System", "Application" or "Security"; anything else becomes "System".
std::string event_log_name(const std::string& log_name);
/// The Get-WinEvent line for errors and critical events of the last `days` days.
std::string event_log_script(int days, const std::string& log_name);

inline constexpr const char* kHotfixScript =
    "Get-HotFix | Sort-Object InstalledOn -Descending | Select-Object -First 20 HotFixID, "
    "Description, InstalledOn | ConvertTo-Json -Depth 2 -Compress";

/// tools\install_tools.ps1 in the application folder.
std::filesystem::path installer_script();
/// install_diagnostic_tools with the installer at `script`.
Json run_installer(const std::filesystem::path& script, bool include_clamav);
/// The -ArgumentList text of the elevated PowerShell that runs the installer.
std::string installer_arguments(const std::filesystem::path& script, bool include_clamav);

}  // namespace tavro_agent::tools::win
