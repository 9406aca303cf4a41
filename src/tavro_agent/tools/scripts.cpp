/*
 * Runs model-written code in one of a fixed set of languages. execute_script validates the
 * request, looks up the language's file ending in kLanguages and finds an interpreter through
 * find_interpreter. It then writes the code to a new owner-only temporary file and runs the
 * interpreter on it, either directly or through the elevated Windows or macOS path. The
 * interpreter search reads the machine only through files(), so a test can swap in made-up folders
 * and variables. RemoveOnExit guards delete the script and any redirect files on every later
 * return or throw.
 */
#include "tavro_agent/tools/scripts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/file_security.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/exec_common.h"
#include "tavro_agent/tools/linux/shell.h"
#include "tavro_agent/tools/mac/shell.h"
#include "tavro_agent/tools/win/shell.h"

namespace tavro_agent::tools::scripts {

namespace fs = std::filesystem;

namespace {

// The real machine behind files(). Every query passes a std::error_code, so a missing or
// unreadable path gives false, nullopt or a shorter list instead of an exception.
class SystemFiles : public InterpreterFiles {
 public:
  bool exists(const std::string& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  std::optional<uintmax_t> size(const std::string& path) override {
    std::error_code ec;
    uintmax_t n = fs::file_size(path, ec);
    // When ec is set, the value file_size returned is not a size, so it is reported as nullopt.
    if (ec) return std::nullopt;
    return n;
  }
  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names;
    std::error_code ec;
    // Iteration stops at the first error, so a folder that fails midway yields the names read so
    // far, and one that cannot be opened yields an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }
  std::optional<std::string> env(const std::string& name) override {
    // getenv gives null for an unset variable; a variable set to an empty value still comes back
    // as an empty string.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

// Null means no replacement, and files() then falls back to SystemFiles. The pointer is loaded and
// swapped atomically.
std::atomic<InterpreterFiles*> g_files{nullptr};

// On Windows the wide form of the path is opened, so non-ASCII names work; the "N" mode flag keeps
// the handle from being inherited by child processes.
std::FILE* open_for_reading(const fs::path& path) {
#if defined(_WIN32)
  return ::_wfopen(path.c_str(), L"rbN");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// The static SystemFiles is built on the first call and lives for the rest of the program. The
// pointer is re-read on every call, so a replacement installed later takes effect at once.
InterpreterFiles& files() {
  static SystemFiles system;
  InterpreterFiles* f = g_files.load();
  return f ? *f : system;
}

struct Language {
  const char* name;
  const char* ending;
};
// Language names are matched after lower-casing, and each name appears once. bash, sh and zsh
// share .sh, and javascript and node share .js.
constexpr Language kLanguages[] = {
    {"python", ".py"},      {"bash", ".sh"},       {"sh", ".sh"},   {"zsh", ".sh"},
    {"powershell", ".ps1"}, {"javascript", ".js"}, {"node", ".js"},
};

// Adds a backslash only when dir does not already end in either separator. For example, ("C:\\",
// "x") gives C:\x and ("C:\\Windows", "x") gives C:\Windows\x.
std::string win_join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

// One glob "{dir}\{prefix}*\python.exe" of the Windows search, in descending text order.
std::vector<std::string> python_folders(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> hits;
  const std::string low_prefix = base::to_lower(prefix);
  for (const auto& name : files().list(dir)) {
    // The prefix match ignores case, so a folder named python312 matches the prefix "Python3".
    if (!base::starts_with(base::to_lower(name), low_prefix)) continue;
    std::string candidate = win_join(win_join(dir, name), "python.exe");
    if (files().exists(candidate)) hits.push_back(candidate);
  }
  // The full paths share dir and so differ first in the folder name. Comparison is by characters:
  // Python313 comes before Python312, and Python39 before Python310.
  std::sort(hits.begin(), hits.end(), std::greater<>());
  return hits;
}

// Search order: the py launcher in System32, accepted on existence alone, then the per-user and
// machine-wide Python3* folders in the order listed, then python3.exe and python.exe on the search
// path. Each folder or search hit must pass is_real_python.
std::optional<std::string> windows_python_search() {
  std::string root = files().env("SystemRoot").value_or("C:\\Windows");
  std::string py = win_join(win_join(root, "System32"), "py.exe");
  if (files().exists(py)) return py;

  std::vector<std::pair<std::string, std::string>> patterns;
  // The per-user folder is tried only when USERPROFILE is set, and it is tried before the
  // machine-wide folders.
  if (auto profile = files().env("USERPROFILE")) {
    patterns.push_back({win_join(*profile, "AppData\\Local\\Programs\\Python"), "Python3"});
  }
  patterns.push_back({"C:\\", "Python3"});
  patterns.push_back({"C:\\Program Files", "Python3"});
  patterns.push_back({"C:\\Program Files (x86)", "Python3"});
  for (const auto& [dir, prefix] : patterns) {
    for (const auto& hit : python_folders(dir, prefix)) {
      if (is_real_python(hit)) return hit;
    }
  }
  for (const char* name : {"python3.exe", "python.exe"}) {
    // A hit that fails is_real_python, such as the store's alias, does not end the search; the
    // next name is tried.
    if (auto w = util::which(name); w && is_real_python(*w)) return w;
  }
  return std::nullopt;
}

// A fixed path that exists wins. Otherwise the search path is used, along with whatever fallback
// util::which_or_known has.
std::optional<std::string> existing_or_which(const char* fixed, const char* name) {
  if (files().exists(fixed)) return std::string(fixed);
  return util::which_or_known(name);
}

// Git for Windows' bash, in its usual folders, before the search path: the bash.exe of
// System32 (and SysWOW64) is WSL's launcher, which cannot open a C:\ script path.
std::optional<std::string> windows_bash() {
  std::vector<std::string> candidates;
  // ProgramW6432 names the 64-bit Program Files even in a 32-bit process, so both views are tried.
  // A repeated folder only costs another existence check.
  for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (auto dir = files().env(var)) candidates.push_back(win_join(*dir, "Git\\bin\\bash.exe"));
  }
  candidates.push_back("C:\\Program Files\\Git\\bin\\bash.exe");
  candidates.push_back("C:\\Program Files (x86)\\Git\\bin\\bash.exe");
  if (auto local = files().env("LOCALAPPDATA")) {
    candidates.push_back(win_join(*local, "Programs\\Git\\bin\\bash.exe"));
  }
  for (const auto& c : candidates) {
    if (files().exists(c)) return c;
  }
  // The search path is consulted only when none of the Git folders holds bash.exe.
  auto found = util::which("bash");
  if (!found) return std::nullopt;
  // The path is lower-cased before the suffix test, so System32 and SYSTEM32 both match. A WSL
  // launcher gives nothing rather than a bash that cannot open the script.
  const std::string low = base::to_lower(*found);
  for (const char* wsl : {"\\system32\\bash.exe", "\\syswow64\\bash.exe"}) {
    if (base::ends_with(low, wsl)) return std::nullopt;
  }
  return found;
}

// Creates `path` only if nothing is there yet (no link followed), readable by its owner only.
// Scripts may hold credentials, and the temporary folder is shared with other users.
bool create_private(const fs::path& path, const std::string& text) {
#if defined(_WIN32)
  // The "x" flag fails when the file already exists, so a name collision returns false and
  // write_script tries another name. The "N" flag keeps the handle out of the interpreter.
  std::FILE* f = ::_wfopen(path.c_str(), L"wbxN");
  if (!f) return false;
  bool ok = true;
  try {
    // Owner, Administrators and LocalSystem: an elevated run may be another administrator.
    platform::apply_file_access(path, platform::FileAccess::MachineWide);
  } catch (const std::exception&) {
    ok = false;
  }
  // Nothing is written if setting the access failed. fclose comes first in the next expression, so
  // it runs in every case and the handle is always released.
  ok = ok && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
#else
  // O_EXCL fails on any existing entry, links included, and O_NOFOLLOW refuses a link. Mode 0600,
  // less the umask, leaves the file to its owner, and O_CLOEXEC keeps the descriptor from child
  // processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Every open failure, not only EEXIST, reports false, and the caller then retries under a new
  // name.
  if (fd < 0) return false;
  bool ok = true;
  size_t off = 0;
  // write may store fewer bytes than asked, so the loop advances by what it got. EINTR retries the
  // same call, while a zero or negative result ends the loop as a failure.
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
#endif
  // Once the file exists, a failure removes it and throws instead of returning false. The caller
  // therefore does not retry, and no partial script remains.
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    throw std::runtime_error("no se pudo escribir el script temporal: " + path.string());
  }
  return true;
}

// A new file of our own in the temporary folder; never one that already exists.
fs::path write_script(const std::string& code, const std::string& ending) {
  std::string text = code;
  // bash rejects CR at line ends ($'\r': command not found), so POSIX shells get LF.
  if (base::is_win()) {
    // For every ending but .sh, each LF left after normalizing becomes CRLF; .sh files keep LF
    // only.
    text = base::normalize_newlines(text);
    if (ending != ".sh") text = base::replace_all(text, "\n", "\r\n");
  }
  // Windows PowerShell 5.1 reads a file without a byte-order mark in the ANSI code page.
  if (ending == ".ps1" && !base::starts_with(text, "\xEF\xBB\xBF")) text = "\xEF\xBB\xBF" + text;
  std::random_device rd;
  // Two random_device draws are combined into the 64-bit seed, so each run picks different names.
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  const fs::path dir = fs::temp_directory_path();
  // create_private returns false only when it could not create the file, so a taken name costs one
  // attempt. After 100 failed attempts the function throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    // 16 hex digits follow the prefix, giving names such as radaduv_0123456789abcdef.py; the
    // 40-byte buffer holds them with room to spare.
    std::snprintf(name, sizeof name, "radaduv_%016llx", static_cast<unsigned long long>(rng()));
    fs::path path = dir / (std::string(name) + ending);
    if (create_private(path, text)) return path;
  }
  throw std::runtime_error("no se pudo crear el script temporal en " + dir.string());
}

// Deletes each listed path when the guard leaves scope. Errors are ignored, so a file that is
// missing or cannot be removed never throws from the destructor.
struct RemoveOnExit {
  std::vector<fs::path> paths;
  ~RemoveOnExit() {
    for (const auto& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

// Reads the whole file in 64 KiB chunks. A file that cannot be opened, such as a redirect the
// elevated command never created, yields an empty string.
std::string read_text_or_empty(const fs::path& p) {
  std::FILE* f = open_for_reading(p);
  if (!f) return "";
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  // What the elevated cmd.exe redirected: the interpreters' own bytes, as on a pipe.
  if (base::is_win()) return util::decode_windows_output(bytes, util::console_code_page());
  return base::decode_output(bytes);
}

// A PowerShell double-quoted string keeps `, $ and " only when each has a backtick before it.
std::string ps_double_quoted_body(const std::string& text) {
  // Backticks are doubled first; doing it later would double the backticks just added before $ and
  // ". For example, a$b" becomes a`$b`".
  std::string s = base::replace_all(text, "`", "``");
  s = base::replace_all(s, "$", "`$");
  return base::replace_all(s, "\"", "`\"");
}

// The elevated process's streams do not reach this process. The interpreter's output is therefore
// redirected by cmd.exe into two files named after the script and read back once the run returns.
Json elevated_windows(const std::vector<std::string>& argv, const fs::path& script, int timeout,
                      const std::string& purpose) {
  const fs::path out_file = script.string() + ".out";
  const fs::path err_file = script.string() + ".err";
  // The guard is built before the run, so both redirect files are removed even if reading them
  // throws.
  RemoveOnExit cleanup{{out_file, err_file}};
  const std::string line = elevated_command_line(argv, out_file.string(), err_file.string());
  util::ElevatedRun run = util::run_elevated_windows(
      "cmd.exe", "'/c', \"" + ps_double_quoted_body(line) + "\"", timeout);
  std::string out = read_text_or_empty(out_file);
  std::string err = read_text_or_empty(err_file);
  Json result = Json::object();
  // Success requires an elevated exit code equal to 0. A missing code gives false here and null in
  // elevated_exit_code.
  result["success"] = run.elevated_exit_code && *run.elevated_exit_code == 0;
  result["elevated_exit_code"] =
      run.elevated_exit_code ? Json(*run.elevated_exit_code) : Json(nullptr);
  result["stdout"] = base::tail_chars(out, 8000);
  // When the err file is empty, the launcher's own stderr is shown instead, so a refused elevation
  // still reports something. Only the last 8000 characters of stdout and 2000 of stderr are kept.
  result["stderr"] = base::tail_chars(err.empty() ? run.outer.err : err, 2000);
  result["purpose"] = purpose;
  return result;
}

// Each word is quoted for a POSIX shell and joined with spaces, so a path with spaces stays one
// argument. The line then runs through util::run_osascript_sudo with the same 8000/2000 character
// tails as the direct run.
Json elevated_mac(const std::vector<std::string>& argv, int timeout, const std::string& purpose) {
  std::string command;
  for (const auto& word : argv) {
    if (!command.empty()) command += " ";
    command += exec::posix_quote(word);
  }
  return exec::posix_elevated_result(util::run_osascript_sudo(command, timeout), 8000, 2000,
                                     purpose);
}

}  // namespace

// Installs f and remembers the previous pointer, so nested scopes restore in reverse order. f must
// outlive the scope.
ScopedInterpreterFilesForTesting::ScopedInterpreterFilesForTesting(InterpreterFiles& f)
    : previous_(g_files.exchange(&f)) {}
ScopedInterpreterFilesForTesting::~ScopedInterpreterFilesForTesting() { g_files.store(previous_); }

// Splits on both separators and compares each part without case, so
// ...\Microsoft\WindowsApps\python.exe is rejected at its WindowsApps part. The size is read last,
// through files(), and a failed read counts as not real.
bool is_real_python(const std::string& path) {
  if (!files().exists(path)) return false;
  size_t start = 0;
  // With start <= size, a trailing separator produces a final empty part instead of skipping the
  // loop's last pass.
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    std::string part =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (base::to_lower(part) == "windowsapps") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto size = files().size(path);
  return size && *size >= 1000000;
}

// Off Windows, or when the Windows search finds nothing, python3, python and then py are tried on
// the search path. The final which_or_known call may still return a known location.
std::optional<std::string> find_python() {
  if (base::is_win()) {
    if (auto hit = windows_python_search()) return hit;
  }
  for (const char* name : {"python3", "python", "py"}) {
    if (auto w = util::which(name)) return w;
  }
  return util::which_or_known("python3");
}

// Returns the program followed by its fixed arguments, and execute_script appends the script path.
// An unknown language leaves program empty and returns nothing.
std::optional<std::vector<std::string>> find_interpreter(const std::string& language) {
  std::optional<std::string> program;
  std::vector<std::string> fixed;
  if (language == "python") {
    program = find_python();
  } else if (language == "bash" || language == "sh") {
    // sh also runs under bash. On Windows only windows_bash is consulted, never /bin/bash.
    program = base::is_win() ? windows_bash() : existing_or_which("/bin/bash", "bash");
  } else if (language == "zsh") {
    program = existing_or_which("/bin/zsh", "zsh");
  } else if (language == "powershell") {
    // powershell on the search path is preferred; pwsh is looked up only when it is absent.
    program = util::which("powershell");
    if (!program) program = util::which_or_known("pwsh");
    // Clients of Windows 10 and 11 refuse every script file by default (Restricted).
    fixed = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"};
  } else if (language == "javascript" || language == "node") {
    program = util::which_or_known("node");
  }
  if (!program) return std::nullopt;
  std::vector<std::string> argv{*program};
  // -File is the last fixed argument, so the script path appended by execute_script becomes its
  // value.
  argv.insert(argv.end(), fixed.begin(), fixed.end());
  return argv;
}

std::string elevated_command_line(const std::vector<std::string>& argv, const std::string& out_file,
                                  const std::string& err_file) {
  // cmd.exe /c drops the first and the last double quote of its command, so the whole line
  // goes inside one more pair and a quoted interpreter path survives.
  return "\"" + util::windows_command_line(argv) + " > \"" + out_file + "\" 2> \"" + err_file +
         "\"\"";
}

// Input checks and the language lookup come before any file is written, so a refused request
// leaves nothing on disk. The script is written only once an interpreter is found, and the guard
// then deletes it on every later return or throw.
Json execute_script(std::string language, std::string code, int64_t timeout_seconds, bool elevate,
                    std::optional<std::string> working_directory, std::string purpose) {
  if (exec::is_blank(code)) return failure("code vacio");
  if (auto refused = exec::refuse_nul("code", code)) return *refused;
  if (working_directory) {
    if (auto refused = exec::refuse_nul("working_directory", *working_directory)) return *refused;
  }
  const std::string lang = base::to_lower(language);
  auto known = std::find_if(std::begin(kLanguages), std::end(kLanguages),
                            [&](const Language& l) { return lang == l.name; });
  if (known == std::end(kLanguages)) return failure("language no soportado: " + lang);
  // The same clamped timeout applies to the direct and the elevated runs.
  const int timeout = exec::clamp_timeout(timeout_seconds);
  auto interpreter = find_interpreter(lang);
  if (!interpreter) return failure("Interprete no disponible para '" + lang + "'");

  const fs::path script = write_script(code, known->ending);
  RemoveOnExit cleanup{{script}};
  std::optional<fs::path> cwd;
  // An empty, missing or non-directory working_directory is dropped without an error, and run_cmd
  // then gets an empty path.
  if (working_directory && !working_directory->empty()) {
    std::error_code ec;
    if (fs::is_directory(*working_directory, ec)) cwd = fs::path(*working_directory);
  }
  std::vector<std::string> argv = *interpreter;
  argv.push_back(script.string());

  // Only the direct run receives cwd; the elevated paths below run without it.
  if (!elevate) {
    return exec::direct_result(util::run_cmd(argv, timeout, cwd.value_or(fs::path())), 8000,
                               2000, purpose);
  }
  // Windows is checked before macOS. Any other system, Linux included, is refused only after the
  // script was written, and the guard then removes it.
  if (base::is_win()) return elevated_windows(argv, script, timeout, purpose);
  if (base::is_mac()) return elevated_mac(argv, timeout, purpose);
  return failure("Elevacion no soportada en este SO");
}

// Rows depend on the OS passed in: the matching shell tool, then execute_script. An unknown OS
// yields no rows at all, execute_script included. The defaults follow execute_script's parameters
// in order.
ToolGroup scripts_group() {
  return ToolGroup{"scripts", [](base::Os os) -> std::vector<ToolRow> {
                     ToolRow shell;
                     switch (os) {
                       case base::Os::Windows:
                         shell = win::shell_row();
                         break;
                       case base::Os::MacOS:
                         shell = mac::shell_row();
                         break;
                       case base::Os::Linux:
                         shell = linux::shell_row();
                         break;
                       default:
                         return {};
                     }
                     return {shell,
                             tool_row("execute_script", true,
                                      "Generar y ejecutar codigo (Python, Bash, Zsh, PowerShell o "
                                      "Node). El usuario vera el codigo en el dialogo.",
                                      &execute_script,
                                      {optional("language", "python"), optional("code", ""),
                                       optional("timeout_seconds", 60), optional("elevate", false),
                                       optional("working_directory"), optional("purpose", "")})};
                   }};
}

}  // namespace tavro_agent::tools::scripts
