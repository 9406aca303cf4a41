#pragma once
/// Command execution utilities: every outside program the tools run goes through here.
/// All calls funnel into one CommandRunner, which tests replace with a scripted fake that
/// records argument lists (ScopedCommandRunner).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/process.h"

namespace tavro_agent::tools::util {

/// (exit status, standard output, error output); 124 = time-out, 127 = not found / not
/// available here. Texts are UTF-8 with U+FFFD for bad bytes and LF line ends.
struct CommandResult {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const CommandResult&) const = default;
};

inline constexpr int kTimeoutExit = 124;
inline constexpr int kNotFoundExit = 127;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// `cwd` empty: the agent's own working directory.
  virtual CommandResult run(const std::vector<std::string>& argv, double timeout_seconds,
                            const std::filesystem::path& cwd) = 0;
  /// Starts a program without waiting for its end: what `run` gives for one that ended within
  /// `watch_seconds`, kTimeoutExit for one still running then, which is left running. This
  /// default runs it with that limit (a fake runner records it as a call).
  virtual CommandResult launch(const std::vector<std::string>& argv, double watch_seconds) {
    return run(argv, watch_seconds, {});
  }
};

/// The runner that starts real processes.
CommandRunner& system_runner();

/// Replaces the process-wide runner while alive (tests).
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunner& runner);
  ~ScopedCommandRunner();
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunner* previous_;
};

/// Throws std::invalid_argument(platform::kNulInCommand) when an element holds a NUL
/// character: the system would cut that argument short there and run something else.
void check_no_nul(const std::vector<std::string>& argv);

/// Runs a program with its arguments (never through a shell), optionally in another folder.
/// An argument (or the folder) that holds a NUL character throws std::invalid_argument
/// before anything starts; the script utilities below go through here too.
CommandResult run_cmd(const std::vector<std::string>& argv, double timeout = 60,
                      const std::filesystem::path& cwd = {});
/// Starts a program and watches it for `watch_seconds` without waiting for its end (see
/// CommandRunner::launch); the same NUL rule as run_cmd.
CommandResult launch_cmd(const std::vector<std::string>& argv, double watch_seconds);
/// Put before every script run_powershell runs: Windows PowerShell writes pipes in the OEM
/// code page otherwise, which cannot carry every character.
inline constexpr const char* kPowerShellUtf8Output =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
/// `powershell -NoProfile -NonInteractive -Command` with kPowerShellUtf8Output, then `script`.
CommandResult run_powershell(const std::string& script, double timeout = 60);
CommandResult run_shell(const std::string& script, double timeout = 60,
                        const std::string& shell = "/bin/bash");
CommandResult run_osascript_sudo(const std::string& command, double timeout = 120);
CommandResult run_sudo_linux(const std::string& command, double timeout = 120);

/// Appends the Spanish hint to a failed sudo call's error output when it mentions sudo.
CommandResult with_sudo_hint(CommandResult result);

/// The AppleScript line that runs `command` as root (backslashes, then double quotes escaped).
std::string osascript_admin_line(const std::string& command);

/// Search-path lookup (PATHEXT extensions on Windows).
std::optional<std::string> which(const std::string& name);
/// BIN_DIR / binary when something exists there.
std::optional<std::string> bundled(const std::string& binary);
/// bundled, which, which without ".exe", the known install paths.
std::optional<std::string> locate(const std::string& binary);
/// which, then the known install paths of `binary` (Homebrew's folders for brew and the
/// interpreters: an agent started by Finder or launchd has only /usr/bin:/bin:/usr/sbin:/sbin).
std::optional<std::string> which_or_known(const std::string& binary);

struct KnownInstallPaths {
  std::string key;
  std::vector<std::string> locations;
};
const std::vector<KnownInstallPaths>& known_install_paths();

/// Filesystem probe behind `which`, `bundled` and `locate`, replaceable in tests so the
/// lookups of other platforms can be checked here.
class PathProbe {
 public:
  virtual ~PathProbe() = default;
  virtual bool exists(const std::string& path) = 0;
  virtual bool is_executable_file(const std::string& path) = 0;
  virtual std::string env(const std::string& name) = 0;
  /// The names of a folder's entries; empty when it cannot be read (or by default).
  virtual std::vector<std::string> list_directory(const std::string& path) {
    (void)path;
    return {};
  }
};
/// The probe in force (the system's, or a test's).
PathProbe& path_probe();
class ScopedPathProbe {
 public:
  explicit ScopedPathProbe(PathProbe& probe);
  ~ScopedPathProbe();
  ScopedPathProbe(const ScopedPathProbe&) = delete;
  ScopedPathProbe& operator=(const ScopedPathProbe&) = delete;

 private:
  PathProbe* previous_;
};

// ---- Windows elevation: the RunAs wrapper and its exit line -----------------------------

/// A PowerShell single-quoted string literal ('' doubles a quote).
std::string ps_quote(const std::string& text);

/// `$p = Start-Process {program} -ArgumentList {arguments} -Verb RunAs -Wait -PassThru
/// -WindowStyle Hidden; Write-Output ('EXIT=' + $p.ExitCode)`. `program` and `arguments`
/// are inserted as given (already PowerShell expressions).
std::string runas_wrapper(const std::string& program, const std::string& arguments,
                          bool hidden = true);

/// The last whole number read from lines that begin with `prefix` (default "EXIT=").
std::optional<long long> parse_exit_line(const std::string& output,
                                         const std::string& prefix = "EXIT=");

struct ElevatedRun {
  CommandResult outer;
  std::optional<long long> elevated_exit_code;
  bool ok() const { return outer.code == 0 && elevated_exit_code && *elevated_exit_code == 0; }
};
/// Runs a RunAs wrapper through run_powershell and reads its exit line.
ElevatedRun run_elevated_windows(const std::string& program, const std::string& arguments,
                                 double timeout, bool hidden = true);

/// How the C runtime splits a command line: quotes and backslashes escaped so that each
/// element arrives as one argument (the rules of CommandLineToArgvW). cmd.exe follows other
/// rules (it knows no \"): when the program is cmd or cmd.exe, the elements after its "/c"
/// or "/k" go verbatim inside one pair of double quotes, which "/s" makes cmd strip.
std::string windows_command_line(const std::vector<std::string>& argv);

// ---- Text that Windows programs write ------------------------------------------------------

/// The code page console programs write pipes in (the OEM code page on Windows; 850, that of
/// Spanish Windows, elsewhere).
unsigned console_code_page();

/// A Windows program's output as UTF-8 with LF line ends: UTF-16LE (a byte-order mark, or
/// NUL high bytes as sfc.exe writes) decoded as such; valid UTF-8 kept (without its
/// byte-order mark); anything else read in `code_page` (437, 850 or 1252; others lossily as
/// UTF-8).
std::string decode_windows_output(std::string_view bytes, unsigned code_page);

// ---- Unicode typing on Windows ------------------------------------------------------------

/// One keyboard INPUT record as SendInput takes it.
struct KeyboardInput {
  unsigned short vk = 0;
  unsigned short scan = 0;
  unsigned long flags = 0;
  bool operator==(const KeyboardInput&) const = default;
};
inline constexpr unsigned long kKeyEventKeyUp = 2;
inline constexpr unsigned long kKeyEventUnicode = 4;

/// The keyboard facility behind type_unicode: one call sends one batch of records.
class KeySender {
 public:
  virtual ~KeySender() = default;
  /// Returns how many of the records the system accepted (all of them, or fewer when it
  /// refused some, as SendInput does when another program's window blocks the input).
  virtual size_t send(const std::vector<KeyboardInput>& batch) = 0;
  virtual void sleep(double seconds) = 0;
};
/// SendInput on Windows; elsewhere none exists.
KeySender* system_key_sender();
class ScopedKeySender {
 public:
  explicit ScopedKeySender(KeySender& sender);
  ~ScopedKeySender();
  ScopedKeySender(const ScopedKeySender&) = delete;
  ScopedKeySender& operator=(const ScopedKeySender&) = delete;

 private:
  KeySender* previous_;
};

/// Types `text` as key events; throws std::runtime_error "type_unicode is Windows-only"
/// elsewhere, and a Spanish error when the system refuses some of the events.
void type_unicode(const std::string& text, double interval = 0.0);

}  // namespace tavro_agent::tools::util
