/*
 * Runs shell commands on macOS by handing a fixed platform table to the shared executor. Each
 * accepted shell name maps to bash or zsh with -lc, and bash is the default. Elevated commands go
 * through the administrator-password dialog path.
 */
#include "tavro_agent/tools/mac/shell.h"

#include "tavro_agent/tools/exec_common.h"

namespace tavro_agent::tools::mac {

namespace {

// Whatever `shell` says, the root command runs in the shell of `do shell script`.
Json elevated(const std::string&, const std::string& command, int timeout,
              const std::string& purpose) {
  // The shell name is ignored. The result is built by the shared elevated formatter with limits of
  // 6000 and 1000 characters.
  return exec::posix_elevated_result(util::run_osascript_sudo(command, timeout), 6000, 1000,
                                     purpose);
}

const exec::ShellPlatform& platform() {
  // Built once on first use. "powershell" and "sh" map to bash and "cmd" maps to zsh, so shell
  // names from other platforms still run.
  static const exec::ShellPlatform p{"bash",
                                     {{"powershell", {"/bin/bash", "-lc"}},
                                      {"cmd", {"/bin/zsh", "-lc"}},
                                      {"bash", {"/bin/bash", "-lc"}},
                                      {"sh", {"/bin/bash", "-lc"}},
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

}  // namespace tavro_agent::tools::mac
