#include "tavro_agent/tools/_util.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/host_info.h"
#include "tavro_agent/platform/process.h"

namespace tavro_agent::tools::util {
namespace fs = std::filesystem;

namespace {

class SystemRunner : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv, double timeout,
                    const fs::path& cwd) override {
    return result_of(platform::run_process(argv, timeout, cwd));
  }
  CommandResult launch(const std::vector<std::string>& argv, double watch_seconds) override {
    return result_of(platform::launch_process(argv, watch_seconds));
  }

 private:
  static CommandResult result_of(const platform::RawProcessResult& raw) {
    switch (raw.outcome) {
      case platform::RawProcessResult::Outcome::TimedOut:
        return {kTimeoutExit, "", "timeout"};
      case platform::RawProcessResult::Outcome::NotFound:
        return {kNotFoundExit, "", raw.err};
      default:
        if (base::is_win()) {
          const unsigned cp = console_code_page();
          return {raw.exit_code, decode_windows_output(raw.out, cp),
                  decode_windows_output(raw.err, cp)};
        }
        return {raw.exit_code, base::decode_output(raw.out), base::decode_output(raw.err)};
    }
  }
};

std::atomic<CommandRunner*> g_runner{nullptr};

class SystemProbe : public PathProbe {
 public:
  bool exists(const std::string& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  bool is_executable_file(const std::string& path) override {
    std::error_code ec;
    if (!fs::exists(path, ec) || fs::is_directory(path, ec)) return false;
    return platform::is_executable(path);
  }
  std::string env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }
  std::vector<std::string> list_directory(const std::string& path) override {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }
};

std::atomic<PathProbe*> g_probe{nullptr};

// What is matched here (sudo's messages, PATHEXT's extensions, cmd and its switches) is ASCII:
// folding it needs no Unicode tables, so the Windows units build without them.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

PathProbe& probe() {
  static SystemProbe system;
  PathProbe* p = g_probe.load();
  return p ? *p : system;
}

std::atomic<KeySender*> g_keys{nullptr};

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || (base::is_win() && last == '\\')) return dir + name;
  return dir + (base::is_win() ? "\\" : "/") + name;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

}  // namespace

CommandRunner& system_runner() {
  static SystemRunner runner;
  return runner;
}

ScopedCommandRunner::ScopedCommandRunner(CommandRunner& runner)
    : previous_(g_runner.exchange(&runner)) {}
ScopedCommandRunner::~ScopedCommandRunner() { g_runner.store(previous_); }

PathProbe& path_probe() { return probe(); }

ScopedPathProbe::ScopedPathProbe(PathProbe& p) : previous_(g_probe.exchange(&p)) {}
ScopedPathProbe::~ScopedPathProbe() { g_probe.store(previous_); }

ScopedKeySender::ScopedKeySender(KeySender& s) : previous_(g_keys.exchange(&s)) {}
ScopedKeySender::~ScopedKeySender() { g_keys.store(previous_); }

void check_no_nul(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) throw std::invalid_argument(platform::kNulInCommand);
  }
}

CommandResult run_cmd(const std::vector<std::string>& argv, double timeout, const fs::path& cwd) {
  check_no_nul(argv);
  if (cwd.native().find(fs::path::value_type(0)) != fs::path::string_type::npos) {
    throw std::invalid_argument(platform::kNulInCommand);
  }
  CommandRunner* r = g_runner.load();
  return (r ? *r : system_runner()).run(argv, timeout, cwd);
}

CommandResult launch_cmd(const std::vector<std::string>& argv, double watch_seconds) {
  check_no_nul(argv);
  CommandRunner* r = g_runner.load();
  return (r ? *r : system_runner()).launch(argv, watch_seconds);
}

CommandResult run_powershell(const std::string& script, double timeout) {
  if (!base::is_win()) return {kNotFoundExit, "", "PowerShell not available on this platform"};
  return run_cmd({"powershell", "-NoProfile", "-NonInteractive", "-Command",
                  std::string(kPowerShellUtf8Output) + script},
                 timeout);
}

CommandResult run_shell(const std::string& script, double timeout, const std::string& shell) {
  return run_cmd({shell, "-lc", script}, timeout);
}

std::string osascript_admin_line(const std::string& command) {
  std::string escaped = base::replace_all(command, "\\", "\\\\");
  escaped = base::replace_all(escaped, "\"", "\\\"");
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

CommandResult run_osascript_sudo(const std::string& command, double timeout) {
  if (!base::is_mac()) return {kNotFoundExit, "", "osascript is only available on macOS"};
  return run_cmd({"osascript", "-e", osascript_admin_line(command)}, timeout);
}

CommandResult run_sudo_linux(const std::string& command, double timeout) {
  if (!base::is_linux()) return {kNotFoundExit, "", "run_sudo_linux is Linux-only"};
  if (platform::effective_user_is_root()) return run_shell(command, timeout);
  return with_sudo_hint(run_cmd({"sudo", "-n", "/bin/bash", "-lc", command}, timeout));
}

CommandResult with_sudo_hint(CommandResult r) {
  if (r.code != 0) {
    std::string low = ascii_lower(r.err);
    if (low.find("a password is required") != std::string::npos ||
        low.find("sudo:") != std::string::npos) {
      r.err += " [se requiere sudo sin contraseña o ejecutar el agente como root]";
    }
  }
  return r;
}

std::optional<std::string> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  PathProbe& p = probe();
  const bool win = base::is_win();
  std::vector<std::string> exts{""};
  if (win) {
    std::string pathext = p.env("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC";
    std::string lower = ascii_lower(name);
    bool has_ext = false;
    std::vector<std::string> listed;
    for (const auto& e : split(pathext, ';')) {
      if (e.empty()) continue;
      listed.push_back(e);
      if (base::ends_with(lower, ascii_lower(e))) has_ext = true;
    }
    // As Windows' own lookup: a name that already ends in a listed extension is tried as is.
    exts = has_ext ? std::vector<std::string>{""} : listed;
    if (!has_ext) exts.insert(exts.begin(), "");
  }
  auto try_dir = [&](const std::string& dir) -> std::optional<std::string> {
    for (const auto& e : exts) {
      std::string candidate = join_path(dir, name + e);
      if (p.is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
  };
  bool has_sep = name.find('/') != std::string::npos ||
                 (win && name.find('\\') != std::string::npos);
  if (has_sep) return try_dir("");
  std::vector<std::string> dirs = split(p.env("PATH"), win ? ';' : ':');
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    if (auto hit = try_dir(dir)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> bundled(const std::string& binary) {
  std::string path = (BIN_DIR() / binary).string();
  if (probe().exists(path)) return path;
  return std::nullopt;
}

const std::vector<KnownInstallPaths>& known_install_paths() {
  static const std::vector<KnownInstallPaths> table{
      {"smartctl.exe",
       {"C:\\Program Files\\smartmontools\\bin\\smartctl.exe",
        "C:\\Program Files (x86)\\smartmontools\\bin\\smartctl.exe"}},
      {"smartctl",
       {"/opt/homebrew/sbin/smartctl", "/opt/homebrew/bin/smartctl", "/usr/local/sbin/smartctl",
        "/usr/local/bin/smartctl"}},
      {"clamscan.exe",
       {"C:\\Program Files\\ClamAV\\clamscan.exe", "C:\\Program Files (x86)\\ClamAV\\clamscan.exe"}},
      {"clamscan", {"/opt/homebrew/bin/clamscan", "/usr/local/bin/clamscan"}},
      {"brew", {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}},
      {"python3", {"/opt/homebrew/bin/python3", "/usr/local/bin/python3"}},
      {"node", {"/opt/homebrew/bin/node", "/usr/local/bin/node"}},
      {"pwsh", {"/opt/homebrew/bin/pwsh", "/usr/local/bin/pwsh"}},
      {"zsh", {"/opt/homebrew/bin/zsh", "/usr/local/bin/zsh"}},
      {"bash", {"/opt/homebrew/bin/bash", "/usr/local/bin/bash"}},
  };
  return table;
}

namespace {

std::optional<std::string> known(const std::string& key) {
  for (const auto& row : known_install_paths()) {
    if (row.key != key) continue;
    for (const auto& loc : row.locations) {
      if (probe().exists(loc)) return loc;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> which_or_known(const std::string& binary) {
  if (auto w = which(binary)) return w;
  if (base::is_win()) return std::nullopt;  // the rows without ".exe" are POSIX folders
  return known(binary);
}

std::optional<std::string> locate(const std::string& binary) {
  if (auto b = bundled(binary)) return b;
  if (auto w = which(binary)) return w;
  const bool exe = base::ends_with(binary, ".exe");
  const std::string stem = exe ? binary.substr(0, binary.size() - 4) : binary;
  if (exe) {
    if (auto w = which(stem)) return w;
  }
  if (auto k = known(binary)) return k;
  if (!base::is_win() && exe) {
    if (auto k = known(stem)) return k;
  }
  return std::nullopt;
}

std::string ps_quote(const std::string& text) {
  return "'" + base::replace_all(text, "'", "''") + "'";
}

std::string runas_wrapper(const std::string& program, const std::string& arguments, bool hidden) {
  return "$p = Start-Process " + program + " -ArgumentList " + arguments +
         " -Verb RunAs -Wait -PassThru" + (hidden ? " -WindowStyle Hidden" : "") +
         "; Write-Output ('EXIT=' + $p.ExitCode)";
}

std::optional<long long> parse_exit_line(const std::string& output, const std::string& prefix) {
  std::optional<long long> last;
  for (const auto& line : base::split_lines(output)) {
    if (!base::starts_with(line, prefix)) continue;
    std::string rest = base::trim(line.substr(prefix.size()));
    if (rest.empty()) continue;
    size_t i = (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
    if (i == rest.size()) continue;
    bool digits = true;
    for (size_t k = i; k < rest.size(); ++k) digits = digits && rest[k] >= '0' && rest[k] <= '9';
    if (!digits || rest.size() - i > 18) continue;
    last = std::stoll(rest);
  }
  return last;
}

ElevatedRun run_elevated_windows(const std::string& program, const std::string& arguments,
                                 double timeout, bool hidden) {
  ElevatedRun r;
  r.outer = run_powershell(runas_wrapper(program, arguments, hidden), timeout);
  r.elevated_exit_code = parse_exit_line(r.outer.out);
  return r;
}

namespace {

bool is_cmd_program(const std::string& program) {
  size_t slash = program.find_last_of("\\/");
  std::string name =
      ascii_lower(slash == std::string::npos ? program : program.substr(slash + 1));
  return name == "cmd" || name == "cmd.exe";
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  const bool cmd = !argv.empty() && is_cmd_program(argv[0]);
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) line.push_back(' ');
    if (cmd && i > 0 && i + 1 < argv.size() &&
        (ascii_lower(arg) == "/c" || ascii_lower(arg) == "/k")) {
      line += arg + " \"";
      for (size_t k = i + 1; k < argv.size(); ++k) line += (k > i + 1 ? " " : "") + argv[k];
      return line + "\"";
    }
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
        line.push_back('"');
        backslashes = 0;
      } else {
        line.append(backslashes, '\\');
        backslashes = 0;
        line.push_back(c);
      }
    }
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line.push_back('"');
  }
  return line;
}

namespace {

// A refused event would leave the text short while the tool reports it typed.
void send_all(KeySender& sender, const std::vector<KeyboardInput>& batch) {
  size_t accepted = sender.send(batch);
  if (accepted < batch.size()) {
    throw std::runtime_error("El sistema rechazo pulsaciones de teclado (" +
                             std::to_string(accepted) + " de " + std::to_string(batch.size()) +
                             " aceptadas): el texto no se ha escrito entero. Puede que una "
                             "ventana con mas privilegios tenga el foco.");
  }
}

}  // namespace

void type_unicode(const std::string& text, double interval) {
  if (!base::is_win()) throw std::runtime_error("type_unicode is Windows-only");
  KeySender* sender = g_keys.load();
  if (!sender) sender = system_key_sender();
  if (!sender) throw std::runtime_error("type_unicode is Windows-only");
  for (char32_t cp : base::to_u32(base::decode_utf8_lossy(text))) {
    unsigned short vk = 0;
    if (cp == U'\n' || cp == U'\r') vk = 13;
    else if (cp == U'\t') vk = 9;
    else if (cp == U'\b') vk = 8;
    if (vk) {
      send_all(*sender, {{vk, 0, 0}, {vk, 0, kKeyEventKeyUp}});
    } else {
      std::string one;
      base::append_utf8(one, cp);
      for (char16_t unit : base::to_utf16(one)) {
        send_all(*sender,
                 {{0, static_cast<unsigned short>(unit), kKeyEventUnicode},
                  {0, static_cast<unsigned short>(unit), kKeyEventUnicode | kKeyEventKeyUp}});
      }
    }
    if (interval != 0.0) sender->sleep(interval);
  }
}

}  // namespace tavro_agent::tools::util
