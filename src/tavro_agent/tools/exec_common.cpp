#include "tavro_agent/tools/exec_common.h"

#include <algorithm>

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools::exec {

int clamp_timeout(int64_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(seconds, 1, 600));
}

bool is_blank(const std::string& text) {
  for (char32_t cp : base::to_u32(base::decode_utf8_lossy(text))) {
    if (!base::is_space(cp)) return false;
  }
  return true;
}

std::optional<Json> refuse_nul(const std::string& member, const std::string& text) {
  if (text.find('\0') == std::string::npos) return std::nullopt;
  return failure(member +
                 " contiene un carácter NUL (\\u0000): el sistema cortaría el texto en ese "
                 "punto y ejecutaría otra cosa; no se ha ejecutado nada");
}

bool timed_out(const util::CommandResult& r) {
  return r.code == util::kTimeoutExit && r.out.empty() && r.err == "timeout";
}

Json timeout_result(const std::string& purpose) {
  Json out = failure("timeout");
  out["purpose"] = purpose;
  return out;
}

Json direct_result(const util::CommandResult& r, size_t out_cut, size_t err_cut,
                   const std::string& purpose) {
  if (timed_out(r)) return timeout_result(purpose);
  Json out = Json::object();
  out["success"] = r.code == 0;
  out["exit_code"] = r.code;
  out["stdout"] = base::tail_chars(r.out, out_cut);
  out["stderr"] = base::tail_chars(r.err, err_cut);
  out["purpose"] = purpose;
  return out;
}

Json posix_elevated_result(const util::CommandResult& r, size_t out_cut, size_t err_cut,
                           const std::string& purpose) {
  Json out = Json::object();
  out["success"] = r.code == 0;
  out["elevated_exit_code"] = r.code;
  out["stdout"] = base::tail_chars(r.out, out_cut);
  out["stderr"] = base::tail_chars(r.err, err_cut);
  out["purpose"] = purpose;
  return out;
}

std::string posix_quote(const std::string& word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (unsigned char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
    safe = safe && ok;
  }
  if (safe) return word;
  return "'" + base::replace_all(word, "'", "'\"'\"'") + "'";
}

Json execute_shell(const ShellPlatform& platform, const std::optional<std::string>& shell,
                   const std::string& command, bool elevate, int64_t timeout_seconds,
                   const std::string& purpose) {
  if (is_blank(command)) return failure("command vacio");
  if (auto refused = refuse_nul("command", command)) return *refused;
  const int timeout = clamp_timeout(timeout_seconds);
  const std::string name = shell ? base::to_lower(*shell) : platform.default_shell;
  auto row = std::find_if(platform.table.begin(), platform.table.end(),
                          [&](const ShellRow& r) { return r.name == name; });
  if (row == platform.table.end()) return failure("shell no soportado: " + name);
  if (elevate) return platform.elevated(name, command, timeout, purpose);
  std::vector<std::string> argv = row->program;
  argv.push_back(command);
  return direct_result(util::run_cmd(argv, timeout), 6000, 2000, purpose);
}

ToolRow shell_row(ShellTool fn) {
  return tool_row("execute_shell_command", true,
                  "Ejecutar comando arbitrario. SOLO si no hay tool especifica.", fn,
                  {optional("shell"), optional("command", ""), optional("elevate", false),
                   optional("timeout_seconds", 60), optional("purpose", "")});
}

}  // namespace tavro_agent::tools::exec
