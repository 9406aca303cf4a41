#pragma once
/// The platform the agent runs on, fixed at load. Tests of the Windows and macOS tool sets
/// pretend to be on another platform with ScopedPlatformForTesting, so the same code paths
/// that run there are exercised here.

#include <string>

namespace tavro_agent::base {

enum class Os { Windows, MacOS, Linux, Other };

/// The platform identifier as the agent reports it: "win32", "darwin", "linux", or the
/// compiler's name for anything else.
std::string platform_id();
Os current_os();

inline bool is_win() { return current_os() == Os::Windows; }
inline bool is_mac() { return current_os() == Os::MacOS; }
inline bool is_linux() { return current_os() == Os::Linux; }

/// Windows process-creation flag that keeps a console window from flashing up.
inline constexpr unsigned long kCreateNoWindowFlag = 0x08000000;
/// CREATE_NO_WINDOW on Windows, 0 elsewhere.
unsigned long create_no_window();

class ScopedPlatformForTesting {
 public:
  explicit ScopedPlatformForTesting(Os os);
  ~ScopedPlatformForTesting();
  ScopedPlatformForTesting(const ScopedPlatformForTesting&) = delete;
  ScopedPlatformForTesting& operator=(const ScopedPlatformForTesting&) = delete;

 private:
  int previous_;
};

}  // namespace tavro_agent::base
