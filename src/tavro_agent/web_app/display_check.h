#pragma once
/// Whether the desktop program can reach a display before Qt tries (Qt aborts the process when
/// its platform plugin cannot start), and whether drawing there is in software anyway.

#include <functional>
#include <string>
#include <vector>

namespace tavro_agent::web_app {

/// What the running system answers about displays.
class DisplayProbe {
 public:
  virtual ~DisplayProbe() = default;
  /// Connects to the X server `display` ("" means Qt's default, $DISPLAY). False when it
  /// cannot; otherwise `direct_rendering` says whether it offers direct rendering by a GPU
  /// (DRI3, DRI2, or NVIDIA's GLX).
  virtual bool x_server(const std::string& display, bool& direct_rendering) = 0;
  /// Connects to the Wayland compositor's socket at `path`.
  virtual bool wayland(const std::string& path) = 0;
  /// Whether this process may open a GPU (a /dev/dri/renderD* node, or NVIDIA's device).
  virtual bool render_node() = 0;
};

/// The probe of the running system (on Windows and macOS the check is never asked).
DisplayProbe& native_display_probe();

struct DisplayCheck {
  std::string problem;       ///< one line for the user when there is no usable display
  std::string platform;      ///< the Qt platform that will be used ("xcb", "vnc", ...)
  bool software_gl = false;  ///< no GPU behind the display: everything is drawn in software
};

/// Follows Qt's own choice of platform: "-platform NAME" (and "-display X") among the
/// arguments, else QT_QPA_PLATFORM (a ';' list of "name:options", the first usable wins),
/// else X11 ($DISPLAY) or Wayland ($WAYLAND_DISPLAY in $XDG_RUNTIME_DIR). Platforms without a
/// display server (vnc, offscreen, minimal, linuxfb, eglfs...) are taken as usable.
DisplayCheck check_display(const std::vector<std::string>& args,
                           const std::function<std::string(const char*)>& env,
                           DisplayProbe& probe);

}  // namespace tavro_agent::web_app
