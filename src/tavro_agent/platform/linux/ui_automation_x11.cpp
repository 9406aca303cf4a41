/*
 * Reads X11 window properties for the accessibility client and brings a process's window forward,
 * with each call opening an x11::Connection that lives only for that call. text_property and
 * cardinal wrap XGetWindowProperty for 8-bit text and a single 32-bit number. collect uses them to
 * walk the window tree and gather a process's viewable windows. activate_window picks one and asks
 * the window manager, or the server directly, to activate it. A missing display or a failed
 * connection becomes none or false rather than an exception.
 */
#include "tavro_agent/platform/linux/ui_automation_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tavro_agent/platform/linux/x11_connection.h"

namespace tavro_agent::platform::atspi_x11 {
namespace {

std::unique_ptr<x11::Connection> open() {
  // Without DISPLAY no connection is tried; a constructor failure to open the display also becomes
  // null.
  if (!std::getenv("DISPLAY")) return nullptr;
  try {
    return std::make_unique<x11::Connection>();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

std::optional<std::string> text_property(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so up to 16384 bytes are read and anything longer is
  // cut off.
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::string value(reinterpret_cast<char*>(data), count);
  XFree(data);
  // None as the actual type means the property does not exist; text also requires 8-bit format.
  if (actual == None || format != 8) return std::nullopt;
  return value;
}

std::optional<long> cardinal(Display* dpy, Window w, Atom prop) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &actual, &format, &count,
                         &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  // Xlib returns 32-bit properties as long values, so the read goes through long; -1 marks a
  // missing or malformed value, which no PID takes.
  long value = count == 1 && format == 32 ? *reinterpret_cast<long*>(data) : -1;
  XFree(data);
  if (value < 0) return std::nullopt;
  return value;
}

struct Candidate {
  Window window;
  bool titled;
};

// Client windows of `pid` among the children of `parent`, one level of window-manager frames
// deep.
void collect(Display* dpy, Window parent, int pid, const std::string& title, int depth,
             std::vector<Candidate>& out) {
  Window root_ret = 0, parent_ret = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, parent, &root_ret, &parent_ret, &kids, &n)) return;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // A child carrying the wanted _NET_WM_PID is taken or skipped but never descended into; only
  // windows without a match are searched deeper.
  for (unsigned i = 0; i < n; ++i) {
    auto owner = cardinal(dpy, kids[i], pid_atom);
    if (owner && *owner == pid) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(dpy, kids[i], &attrs) && attrs.map_state == IsViewable) {
        auto name = text_property(dpy, kids[i], net_name, utf8);
        // Falls back to WM_NAME when _NET_WM_NAME is absent.
        if (!name) name = text_property(dpy, kids[i], XA_WM_NAME, XA_STRING);
        out.push_back({kids[i], name && *name == title});
      }
    } else if (depth > 0) {
      collect(dpy, kids[i], pid, title, depth - 1, out);
    }
  }
  if (kids) XFree(kids);
}

}  // namespace

std::optional<std::string> accessibility_bus_property() {
  if (std::getenv("WAYLAND_DISPLAY")) return std::nullopt;  // libatspi looks no further there
  auto conn = open();
  if (!conn) return std::nullopt;
  Display* dpy = conn->display();
  auto value = text_property(dpy, conn->root(), XInternAtom(dpy, "AT_SPI_BUS", False),
                             AnyPropertyType);
  conn->failure();
  // An empty property counts as absent, so check_accessibility_bus goes on to ask the session bus.
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool activate_window(int pid, const std::string& title, bool force_focus) {
  auto conn = open();
  if (!conn) return false;
  Display* dpy = conn->display();
  Window root = conn->root();
  // Starts from a clean error record so that the final failure() reports only errors of this
  // activation.
  conn->clear_error();
  std::vector<Candidate> found;
  // Depth 1 covers the root's children and one level below them, where client windows sit inside
  // window-manager frames.
  collect(dpy, root, pid, title, 1, found);
  Window target = 0;
  for (const auto& c : found) {
    // When several windows carry the title, the last one found wins.
    if (c.titled) target = c.window;
  }
  // With no title match, a lone window of the process is taken; two untitled windows give false.
  if (!target && found.size() == 1) target = found.front().window;
  if (!target) return false;

  // A window manager says it runs by a check window on the root (EWMH).
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool wm = XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), 0,
                               1, False, XA_WINDOW, &actual, &format, &count, &after,
                               &data) == Success &&
            data && count == 1;
  if (data) XFree(data);
  if (wm) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request: honoured without focus-stealing checks
    ev.xclient.data.l[1] = CurrentTime;
    // Sent to the root with the substructure masks, so the window manager, which selects those
    // events there, receives the request.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }
  if (!wm || force_focus) {
    // No window manager stacks or focuses windows: do what one would.
    XRaiseWindow(dpy, target);
    XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
  }
  // True only when no X error was recorded since clear_error and the connection was not lost.
  return conn->failure().empty();
}

}  // namespace tavro_agent::platform::atspi_x11
