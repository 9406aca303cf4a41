#pragma once
/// The Linux diagnostics: the journal, network, autostart entries and enabled services,
/// pending updates and the distribution's package manager for removing and installing.

#include <optional>
#include <string>

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools::linux {

using base::Json;

Json get_event_log_errors(int days, std::string log_name);
Json network_diagnostics(std::optional<std::string> target);
Json list_startup_items();
Json check_windows_updates();
Json uninstall_app(std::string app_id);
Json install_diagnostic_tools(bool include_clamav);

/// Event records from `journalctl -o json` output, at most 80.
Json parse_journal_json(const std::string& output);
/// The unit names of `systemctl list-unit-files --no-legend` (first word of each line).
Json parse_unit_files(const std::string& output);
/// The package names of a manager's listing of pending updates ("apt-get" reads the
/// "Inst " lines of `apt-get -s upgrade`; "dnf"/"yum" `check-update`; "pacman" `-Qu`;
/// "zypper" `list-updates`).
Json parse_pending_updates(const std::string& manager, const std::string& output);

inline constexpr const char* kNoPackageManager = "No se detectó gestor de paquetes soportado";

}  // namespace tavro_agent::tools::linux
