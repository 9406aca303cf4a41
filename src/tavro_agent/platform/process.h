#pragma once
/// Starting a child process and capturing its output, the native half of the command
/// utilities. One implementation per OS (process_posix.cpp, process_win.cpp).

#include <filesystem>
#include <string>
#include <vector>

namespace tavro_agent::platform {

/// Why an argument list (or working folder) holding a NUL character is refused.
inline constexpr const char* kNulInCommand =
    "el comando contiene un carácter NUL (\\u0000): el sistema cortaría el texto en ese "
    "punto y ejecutaría otra cosa; no se ha ejecutado nada";

struct RawProcessResult {
  enum class Outcome { Exited, TimedOut, NotFound };
  Outcome outcome = Outcome::Exited;
  int exit_code = 0;
  std::string out;  ///< raw bytes
  std::string err;  ///< raw bytes; for NotFound, the system's message
};

/// Starts argv[0] (looked up on the search path) with argv[1..] as its arguments in `cwd`
/// (the agent's own folder when empty), standard
/// output and error on pipes of their own, standard input inherited, no console window.
/// Waits up to `timeout_seconds` while reading both pipes fully; on time-out kills the child
/// only. An argument or folder holding a NUL character throws std::invalid_argument
/// (kNulInCommand) before anything starts; other start failures throw std::system_error.
/// The child gets only its three standard streams: no other descriptor or handle of the
/// agent reaches it.
RawProcessResult run_process(const std::vector<std::string>& argv, double timeout_seconds,
                             const std::filesystem::path& cwd = {});

/// Starts argv[0] (looked up on the search path) without waiting for its end and watches it
/// for up to `watch_seconds`: Exited with its status and error output when it ended by then,
/// TimedOut when it still runs (it is left running and its end collected in the background),
/// NotFound with the system's message. Standard output is discarded; the same descriptor and
/// NUL rules as run_process.
RawProcessResult launch_process(const std::vector<std::string>& argv, double watch_seconds);

}  // namespace tavro_agent::platform
