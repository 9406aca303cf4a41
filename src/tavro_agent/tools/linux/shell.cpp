/*
 * Runs execute_shell_command on Linux by giving the shared exec::execute_shell a table from shell
 * names to an interpreter with login-command flags, plus an elevation callback. The shared code
 * picks the table entry and runs it. Elevated requests skip the table and go through
 * run_sudo_linux.
 */
#include "tavro_agent/tools/linux/shell.h"

#include "tavro_agent/tools/exec_common.h"

namespace tavro_agent::tools::linux {

namespace {

// Whatever `shell` says, the root command runs in a bash login shell.
Json elevated(const std::string&, const std::string& command, int timeout,
              const std::string& purpose) {
  return exec::posix_elevated_result(util::run_sudo_linux(command, timeout), 6000, 1000, purpose);
}

// "powershell" and "cmd" map to bash and sh, so Windows-style names still run something; an unset
// shell uses "bash". The table is built once.
const exec::ShellPlatform& platform() {
  static const exec::ShellPlatform p{"bash",
                                     {{"powershell", {"/bin/bash", "-lc"}},
                                      {"cmd", {"/bin/sh", "-lc"}},
                                      {"bash", {"/bin/bash", "-lc"}},
                                      {"sh", {"/bin/sh", "-lc"}},
                                      {"zsh", {"/bin/zsh", "-lc"}}},
                                     &elevated};
  return p;
}

}  // namespace

Json execute_shell_command(std::optional<std::string> shell, std::string command, bool elevate,
                           int64_t timeout_seconds, std::string purpose) {
  return exec::execute_shell(platform(), shell, command, elevate, timeout_seconds, purpose);
}

ToolRow shell_row() { return exec::shell_row(&execute_shell_command); }

}  // namespace tavro_agent::tools::linux
