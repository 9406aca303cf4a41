#pragma once
// RandR 1.5 monitors defined on a test's X server (Xvfb accepts them): several monitors, the
// primary anywhere, on a real server. Xvfb's automatic whole-screen monitor cannot be deleted;
// it goes when its one output is given to one of ours. Header-only: the tests that use it
// link Xlib and Xrandr themselves.

#include <gtest/gtest.h>

#include <vector>

#include "tavro_agent/platform/screen.h"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tavro_agent::testing {

struct Monitor {
  const char* name;
  platform::Rect area;
  bool primary;
  bool takes_output;  // gets the server's one output, which removes its automatic monitor
};

/// Defines the monitors in this order on $DISPLAY.
inline void define_monitors(const std::vector<Monitor>& monitors) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  for (const auto& m : monitors) {
    XRRMonitorInfo* info = XRRAllocateMonitor(dpy, m.takes_output ? 1 : 0);
    info->name = XInternAtom(dpy, m.name, False);
    info->primary = m.primary;
    info->automatic = False;
    info->x = m.area.left;
    info->y = m.area.top;
    info->width = m.area.width;
    info->height = m.area.height;
    info->mwidth = m.area.width / 4;
    info->mheight = m.area.height / 4;
    if (m.takes_output) info->outputs[0] = res->outputs[0];
    XRRSetMonitor(dpy, root, info);
    XRRFreeMonitors(info);
  }
  XRRFreeScreenResources(res);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace tavro_agent::testing
