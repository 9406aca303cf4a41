/*
 * Decides, before the GUI starts, which Qt platform can open a window and whether OpenGL must run
 * in software. The platform and display are read from the command line first, then from the
 * environment through the env callback. X11 and Wayland are tried through the probe, and each
 * failed attempt is recorded so that, when nothing works, problem explains every attempt and what
 * to set.
 */
#include "tavro_agent/web_app/display_check.h"

#include <string_view>

namespace tavro_agent::web_app {
namespace {

/// The value after "-name" or "--name" among the arguments (the program's own first argument
/// excluded), as Qt reads its platform options; empty when absent.
std::string option(const std::vector<std::string>& args, std::string_view name) {
  // The bound i + 1 < size makes sure a value follows the option; a final argument on its own is
  // ignored.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    std::string_view a = args[i];
    // "--platform" loses one dash so it compares like "-platform".
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a.size() == name.size() + 1 && a[0] == '-' && a.substr(1) == name) return args[i + 1];
  }
  return {};
}

// Empty parts are kept: "a;;b" gives "a", "", "b", and an empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Platforms that draw into memory of their own: never a GPU behind them.
bool draws_in_memory(const std::string& name) {
  return name == "vnc" || name == "offscreen" || name == "minimal" || name == "linuxfb";
}

}  // namespace

DisplayCheck check_display(const std::vector<std::string>& args,
                           const std::function<std::string(const char*)>& env,
                           DisplayProbe& probe) {
  DisplayCheck r;
  std::string requested = option(args, "platform");
  if (requested.empty()) requested = env("QT_QPA_PLATFORM");
  std::string display = option(args, "display");
  if (display.empty()) display = env("DISPLAY");
  const std::string always_soft = env("LIBGL_ALWAYS_SOFTWARE");
  // Any value but empty or "0" forces software GL.
  const bool forced_software = !always_soft.empty() && always_soft != "0";
  std::vector<std::string> tried;

  auto x11 = [&] {
    if (display.empty()) return false;
    bool direct = false;
    if (!probe.x_server(display, direct)) {
      tried.push_back("no X server answers at DISPLAY=" + display);
      return false;
    }
    r.platform = "xcb";
    // Software GL is used when it is forced, when the X server reports no direct rendering, or
    // when there is no render node.
    r.software_gl = forced_software || !direct || !probe.render_node();
    return true;
  };
  // Without WAYLAND_DISPLAY a compositor is looked for only when Wayland is asked for by name.
  auto wayland = [&](bool asked) {
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) {
      if (!asked) return false;
      name = "wayland-0";
    }
    std::string path = name;
    if (name.front() != '/') {
      const std::string runtime = env("XDG_RUNTIME_DIR");
      if (runtime.empty()) {
        tried.push_back("XDG_RUNTIME_DIR is not set for WAYLAND_DISPLAY=" + name);
        return false;
      }
      path = runtime + "/" + name;
    }
    if (!probe.wayland(path)) {
      tried.push_back("no Wayland compositor at " + path);
      return false;
    }
    r.platform = "wayland";
    r.software_gl = forced_software || !probe.render_node();
    return true;
  };

  if (trim(requested).empty()) {
    // With nothing requested, X11 is tried first, then Wayland, but only if WAYLAND_DISPLAY is
    // set.
    if (x11() || wayland(false)) return r;
  } else {
    // A requested ';' list is tried in order and options after ':' are dropped: "wayland:x;xcb"
    // tries Wayland, then xcb.
    for (const std::string& entry : split(requested, ';')) {
      const std::string name = trim(entry.substr(0, entry.find(':')));
      if (name.empty()) continue;
      if (name == "xcb") {
        if (x11()) return r;
        if (display.empty()) tried.push_back("QT_QPA_PLATFORM=xcb needs DISPLAY");
        continue;
      }
      if (name.starts_with("wayland")) {
        if (wayland(true)) return r;
        continue;
      }
      // Any other platform is accepted without probing; only platforms drawing into their own
      // memory get software GL.
      r.platform = name;
      r.software_gl = draws_in_memory(name);
      return r;
    }
  }
  r.problem = "no display found";
  // Two failed attempts A and B give "no display found (A; B)" followed by the hint.
  for (size_t i = 0; i < tried.size(); ++i) r.problem += (i ? "; " : " (") + tried[i];
  if (!tried.empty()) r.problem += ")";
  r.problem +=
      ": set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland), or QT_QPA_PLATFORM to a platform "
      "without a display server (for example vnc or offscreen)";
  return r;
}

}  // namespace tavro_agent::web_app
