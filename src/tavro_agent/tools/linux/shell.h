#pragma once
/// execute_shell_command on Linux: a login shell (-lc); elevated through root or password-less
/// sudo (run_sudo_linux), the command unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::linux {

using base::Json;

Json execute_shell_command(std::optional<std::string> shell, std::string command, bool elevate,
                           int64_t timeout_seconds, std::string purpose);

ToolRow shell_row();

}  // namespace tavro_agent::tools::linux
