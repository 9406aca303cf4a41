#pragma once
/// Starts a program that must outlive the agent (the external updater): detached, nothing
/// of ours inherited, never waited for. Not the command runner, which waits for its child.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavro_agent::platform {

struct LaunchRequest {
  std::filesystem::path program;  ///< a full path; never looked up on the search path
  std::vector<std::string> args;  ///< after the program (POSIX; Windows: see command_line)
  /// Added to (or replacing in) the agent's environment, UTF-8 (UTF-16 on Windows).
  std::vector<std::pair<std::string, std::string>> env;
  /// Windows: the process-creation flags (CREATE_UNICODE_ENVIRONMENT is always added).
  unsigned long windows_flags = 0;
  /// Windows: the whole command line as given, quoting included; "" quotes the program and
  /// the arguments the usual way.
  std::string windows_command_line;
  /// Windows: whether the child inherits the agent's inheritable handles (bInheritHandles).
  /// The external updater never does; POSIX children get 0 to 2 only, whatever this says.
  bool inherit_handles = false;
};

/// Windows' ERROR_ACCESS_DENIED, the code CreateProcess gives when a job forbids breakaway.
inline constexpr int kWinAccessDenied = 5;

class Launcher {
 public:
  virtual ~Launcher() = default;
  /// Starts the program and returns its process id at once. POSIX: a session of its own,
  /// 0 to 2 on /dev/null, no other descriptor. Windows: no inherited handle. Throws
  /// std::system_error (Windows: the system's code in std::system_category) on failure.
  virtual long start(const LaunchRequest& request) = 0;
};

/// The native launcher of this system.
std::shared_ptr<Launcher> native_launcher();

}  // namespace tavro_agent::platform
