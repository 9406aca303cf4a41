#pragma once
/// execute_shell_command on Windows: PowerShell or cmd; elevated through the RunAs wrapper,
/// the command carried to the elevated shell as Base64 so nothing can rewrite it on the way.

#include <cstdint>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::win {

using base::Json;

Json execute_shell_command(std::optional<std::string> shell, std::string command, bool elevate,
                           int64_t timeout_seconds, std::string purpose);

/// Base64 of the text's UTF-16LE bytes: the form of -EncodedCommand, and of every user text
/// that an outer script hands on (only A-Z, a-z, 0-9, '+', '/' and '=' can appear in it).
std::string powershell_base64(const std::string& text);

/// A PowerShell expression that evaluates to `text` exactly, built from its Base64 form.
std::string powershell_decoded(const std::string& text);

/// What follows `cmd.exe /d /s /c` in the elevated cmd run: the command in parentheses, so
/// that every part of a chain (`a & b`) writes into `out_file`, with its errors.
std::string cmd_redirected(const std::string& command, const std::string& out_file);

/// The outer scripts of the elevated runs (run with run_powershell).
std::string elevated_powershell_script(const std::string& command);
std::string elevated_cmd_script(const std::string& command);

/// Reads the output of an elevated run: "--EXIT--" lines give the exit code (the last
/// readable one wins), every other line goes into `stdout` in order.
Json elevated_shell_result(const util::CommandResult& outer, const std::string& purpose);

ToolRow shell_row();

}  // namespace tavro_agent::tools::win
