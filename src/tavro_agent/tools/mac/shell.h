#pragma once
/// execute_shell_command on macOS: a login shell (-lc); elevated through the system's
/// administrator-password dialog (run_osascript_sudo), the command unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::mac {

using base::Json;

Json execute_shell_command(std::optional<std::string> shell, std::string command, bool elevate,
                           int64_t timeout_seconds, std::string purpose);

ToolRow shell_row();

}  // namespace tavro_agent::tools::mac
