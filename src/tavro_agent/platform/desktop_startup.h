#pragma once
/// The two Windows steps that must come before any window of the desktop agent exists: the
/// single-instance mutex that an installer looks for, and per-monitor DPI awareness so that
/// screen capture and synthesized input agree on physical pixels.

#include <memory>
#include <string>

#include "tavro_agent/base/platform_flags.h"

namespace tavro_agent::platform {

/// The name of the mutex that tells an installer the agent is running.
inline constexpr const char* kInstanceMutexName = "RoderEVOzidoRozivazad";

/// The native calls behind the start-up steps.
class DesktopStartupCalls {
 public:
  virtual ~DesktopStartupCalls() = default;
  /// Creates (or opens) the named mutex, not initially owned, and keeps its handle open for
  /// the life of the process. False on failure.
  virtual bool hold_named_mutex(const std::string& name) = 0;
  /// SetProcessDpiAwareness with the given value; false when it fails or is missing.
  virtual bool set_process_dpi_awareness(int value) = 0;
  /// SetProcessDPIAware (system-wide awareness); false when it fails.
  virtual bool set_process_dpi_aware() = 0;
};

/// The calls of the running system (on macOS and Linux every call does nothing and fails).
DesktopStartupCalls& native_desktop_startup_calls();

/// Runs the steps for `os`: on Windows the mutex (a failure is ignored, an existing mutex
/// too), then awareness per monitor (value 2) with system-wide awareness as the fallback;
/// nothing elsewhere.
void prepare_desktop_process(base::Os os, DesktopStartupCalls& calls);

}  // namespace tavro_agent::platform
