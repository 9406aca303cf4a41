#pragma once
/// What execute_script and the three execute_shell_command sets share: the time-limit clamp,
/// the blank test, result shapes and cuts, POSIX shell quoting, and the frame of
/// execute_shell_command (each platform gives its shell table and its elevated run).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::exec {

using base::Json;

/// `timeout_seconds` clamped to 1..600.
int clamp_timeout(int64_t seconds);

/// Empty or only (Unicode) whitespace.
bool is_blank(const std::string& text);

/// The refusal of an argument that holds a NUL character, named by `member` ("command",
/// "code", ...): the system would cut it short there and run something else. Nothing when
/// the text is free of NUL characters.
std::optional<Json> refuse_nul(const std::string& member, const std::string& text);

/// The reserved time-out result of the command utilities: (124, "", "timeout").
bool timed_out(const util::CommandResult& r);

/// {"success": false, "error": "timeout", "purpose"}.
Json timeout_result(const std::string& purpose);

/// A direct run: `success` (exit code 0), `exit_code`, the last `out_cut`/`err_cut`
/// characters of `stdout`/`stderr`, `purpose`; the time-out result when it timed out.
Json direct_result(const util::CommandResult& r, size_t out_cut, size_t err_cut,
                   const std::string& purpose);

/// A root run on macOS or Linux: `success`, `elevated_exit_code` (the status), the cut
/// `stdout` and `stderr`, `purpose`.
Json posix_elevated_result(const util::CommandResult& r, size_t out_cut, size_t err_cut,
                           const std::string& purpose);

/// A word quoted for the POSIX shell as Python's shlex.quote does.
std::string posix_quote(const std::string& word);

/// One shell of a platform's table: the name the caller gives and the program with its
/// fixed arguments (the command follows as one more argument).
struct ShellRow {
  std::string name;
  std::vector<std::string> program;
};

/// A platform's execute_shell_command: its table (names absent from it are refused), the
/// default shell, and the elevated run (given the shell's name, the command, the limit and
/// the purpose).
struct ShellPlatform {
  std::string default_shell;
  std::vector<ShellRow> table;
  std::function<Json(const std::string& shell, const std::string& command, int timeout,
                     const std::string& purpose)>
      elevated;
};

/// The common steps: "command vacio", a NUL character refused, the clamp, "shell no soportado: {shell}", then the
/// direct run (last 6000 / 2000 characters) or the platform's elevated run.
Json execute_shell(const ShellPlatform& platform, const std::optional<std::string>& shell,
                   const std::string& command, bool elevate, int64_t timeout_seconds,
                   const std::string& purpose);

using ShellTool = Json (*)(std::optional<std::string> shell, std::string command, bool elevate,
                           int64_t timeout_seconds, std::string purpose);

/// The registry row of a platform's execute_shell_command.
ToolRow shell_row(ShellTool fn);

}  // namespace tavro_agent::tools::exec
