#pragma once
/// The external updaters' texts, pure functions of their values (so each runs or is read in a
/// test), and the small path rules around them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_agent::updater {

/// Where the Windows script finds its two paths: variables of its own environment block, so
/// the script itself is ASCII whatever the user's folder is called.
inline constexpr const char* kWinLogVar = "RADADUV_UPD_LOG";
inline constexpr const char* kWinInstallerVar = "RADADUV_UPD_INSTALLER";

/// The bundle the macOS image must hold, copied in under the running bundle's name.
inline constexpr const char* kMacBundleName = "VuruzAZ_Idove.app";

/// `text` as one word for a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);

/// The Windows batch script: ASCII, every line ending in CR LF, reading the installer's and
/// the log's paths from kWinInstallerVar and kWinLogVar.
std::string windows_script();

/// The command line that starts `script` through `cmd_exe`: `"cmd" /s /c ""script""`, which
/// keeps a script path with spaces, "&" or parentheses whole.
std::string windows_command_line(std::string_view cmd_exe, std::string_view script);

struct MacScriptValues {
  std::string log;         ///< the work folder's updater.log
  long pid = 0;            ///< the agent's process id
  std::string dmg;         ///< the verified image
  std::string mount;       ///< an empty folder inside the work folder
  std::string target_app;  ///< the running bundle
};

/// The macOS script: waits for the agent to end, mounts the image at `mount` (stopping when
/// that fails), copies the new bundle beside the running one, swaps it in under the running
/// bundle's path, reopens it and deletes the image. When the mount, the check or the copy
/// fails, the untouched bundle is reopened.
std::string mac_script(const MacScriptValues& v);

struct AppImageScriptValues {
  std::string log;      ///< the work folder's updater.log
  long pid = 0;         ///< the agent's process id
  std::string package;  ///< the verified AppImage
  std::string target;   ///< the running AppImage (APPIMAGE)
};

/// The Linux script of the same shape: waits for the agent to end, writes the package beside
/// the target (mode 0755), renames it over the target, starts it detached and deletes the
/// package. A failure before the rename restarts the old program.
std::string appimage_script(const AppImageScriptValues& v);

/// The nearest folder above `executable` whose name ends in ".app".
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

}  // namespace tavro_agent::updater
