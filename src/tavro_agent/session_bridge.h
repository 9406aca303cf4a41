#pragma once
/// The session bridge: whether a user is logged on at the physical console, and starting a
/// program on the console's interactive desktop, over the Windows session calls. Off Windows
/// every answer is negative (no session, no user, no process). Every failure degrades to such
/// an answer; nothing it opens is left open.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tavro_agent/platform/session_calls.h"

namespace tavro_agent {

class SessionBridge;

/// A process started by the bridge, held through its own process handle (never by its id,
/// which the system may give to another process once this one has ended). Closes the handle
/// when it goes.
class ConsoleProcess {
 public:
  ConsoleProcess(platform::SessionCalls& calls, std::uint32_t pid, platform::SysHandle process);
  ~ConsoleProcess();
  ConsoleProcess(ConsoleProcess&& other) noexcept;
  ConsoleProcess& operator=(ConsoleProcess&& other) noexcept;
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  std::uint32_t pid() const { return pid_; }

  enum class State { Running, Ended, Unknown };
  /// Looks without waiting; Unknown when the handle cannot be waited on.
  State state() const;
  /// Forces the process to end (exit code 1); false when the call failed.
  bool terminate();
  /// Closes the handle now (also done when the object goes).
  void close();

 private:
  platform::SessionCalls* calls_;
  std::uint32_t pid_ = 0;
  platform::SysHandle process_ = 0;
};

class SessionBridge {
 public:
  static constexpr const char* kDesktop = "winsta0\\default";

  /// Over `calls`, which must outlive the bridge.
  explicit SessionBridge(platform::SessionCalls& calls);

  bool running_on_windows() const;
  /// The session attached to the physical console; none off Windows, with no session
  /// attached, or when the call failed.
  std::optional<std::uint32_t> active_console_session_id();
  /// Whether the console session has a non-empty user name (a locked screen included).
  bool has_interactive_user();
  /// Starts `command_line` in the console session on the "winsta0\default" desktop; none on
  /// any failure (logged).
  std::optional<ConsoleProcess> launch_on_console_desktop(const std::string& command_line);

 private:
  platform::SessionCalls& calls_;
};

/// The bridge over the system's calls (always negative off Windows).
SessionBridge& native_session_bridge();

}  // namespace tavro_agent
