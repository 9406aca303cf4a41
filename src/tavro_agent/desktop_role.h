#pragma once
/// The desktop role of the program: the agent with its window. The window and the start-up
/// update prompt live in a module beside the executable, loaded only by this role, so that
/// the program's other roles never load the window's libraries.

#include <filesystem>
#include <iosfwd>
#include <stdexcept>

namespace tavro_agent {

/// The module's exported entries (plain C, so that nothing of C++ crosses the boundary).
/// Each catches everything: the prompt answers false after a failure, the window 1.
extern "C" {
using WindowVersionFn = const char* (*)();
using UpdatePromptFn = int (*)(int argc, char** argv);  ///< 1: the updater took over
using RunWindowFn = int (*)(int argc, char** argv);
}
inline constexpr const char* kWindowVersionEntry = "radaduv_window_version";
inline constexpr const char* kUpdatePromptEntry = "radaduv_run_update_prompt";
inline constexpr const char* kRunWindowEntry = "radaduv_run_window";

/// "libradaduv_window.so", "radaduv_window.dll", "libradaduv_window.dylib".
const char* window_module_file_name();

/// A loaded window module (never unloaded).
struct WindowModule {
  UpdatePromptFn run_update_prompt = nullptr;
  RunWindowFn run_window = nullptr;
};

/// The window module cannot be used; what() is the Spanish text for the user, naming the
/// file and the reason.
class WindowModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Loads the module at `path` and checks that it has the entries and is of this program's
/// version; throws WindowModuleError.
WindowModule load_window_module(const std::filesystem::path& path);

/// Where the desktop role writes and loads from.
struct DesktopPaths {
  std::filesystem::path log_file;  ///< "agent.log" in APP_DIR
  std::filesystem::path module;    ///< the window module beside the executable
};

/// The desktop agent, in the start-up order: the log file, the steps before any window, the
/// update prompt, the window. A module that cannot be used ends it with one line on `err`
/// and in the log, and 1. When the updater takes over the process ends here at once with 0.
int run_desktop(int argc, char** argv, const DesktopPaths& paths, std::ostream& err);

/// For a build without the window: one line on `err` and in the log saying so, and 1.
int run_desktop_unavailable(const DesktopPaths& paths, std::ostream& err);

}  // namespace tavro_agent
