#pragma once
/// The Windows shell's open operation for gui_open_app: the name is handed over as the file to
/// open, resolved the way the `start` command resolves it (registered applications, programs
/// on the search path, documents, URL schemes) and never read as a command line.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro_agent::tools::gui {

/// What the shell started, when it started a process of its own.
class LaunchedApp {
 public:
  virtual ~LaunchedApp() = default;
  /// The exit status once the process has ended; none while it runs or when the shell handed
  /// the name to a program that was running already.
  virtual std::optional<int> exit_code() = 0;
};

class ShellOpen {
 public:
  virtual ~ShellOpen() = default;
  /// Starts the open operation without waiting for it; throws std::runtime_error with the
  /// system's text when the shell refuses.
  virtual std::unique_ptr<LaunchedApp> open(const std::string& name) = 0;
};

/// ShellExecuteExW on Windows; elsewhere an opener that refuses.
ShellOpen& system_shell_open();
/// The opener in use (the system's, or a test's).
ShellOpen& shell_open();

class ScopedShellOpenForTesting {
 public:
  explicit ScopedShellOpenForTesting(ShellOpen& opener);
  ~ScopedShellOpenForTesting();
  ScopedShellOpenForTesting(const ScopedShellOpenForTesting&) = delete;
  ScopedShellOpenForTesting& operator=(const ScopedShellOpenForTesting&) = delete;

 private:
  ShellOpen* previous_;
};

}  // namespace tavro_agent::tools::gui
