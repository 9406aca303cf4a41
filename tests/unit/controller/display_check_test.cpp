// Whether the desktop program finds a display before Qt would abort, as Qt chooses its platform.

#include <gtest/gtest.h>

#include <map>

#include "tavro_agent/web_app/display_check.h"

namespace tavro_agent::testing {
namespace {

using web_app::check_display;

struct FakeProbe : web_app::DisplayProbe {
  // X probes are answered from x_servers by display string, and Wayland probes from sockets by
  // path. By default only ":1" and "/run/u/wayland-1" exist; x_direct and gpu feed the
  // software-drawing decision.
  bool x_server(const std::string& display, bool& direct) override {
    direct = x_direct;
    return x_servers.count(display) > 0;
  }
  bool wayland(const std::string& path) override {
    return sockets.count(path) > 0;
  }
  bool render_node() override { return gpu; }
  std::map<std::string, int> x_servers{{":1", 1}};
  std::map<std::string, int> sockets{{"/run/u/wayland-1", 1}};
  bool x_direct = true, gpu = true;
};

TEST(DisplayCheck, FollowsQtsChoiceOfPlatform) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string platform;  // empty: no usable display
    std::string detail;    // part of the problem line
  };
  // A Wayland socket at XDG_RUNTIME_DIR/WAYLAND_DISPLAY wins over a dead X display. A relative
  // WAYLAND_DISPLAY needs XDG_RUNTIME_DIR, while an absolute path does not. Options after ":" are
  // dropped from a named platform, offscreen needs no probe, and a "wayland;xcb" list falls
  // through to xcb. A Wayland request with no WAYLAND_DISPLAY looks for wayland-0.
  const std::vector<Case> cases = {
      {{}, {}, "", ""},
      {{{"DISPLAY", ":1"}}, {}, "xcb", ""},
      {{{"DISPLAY", ":7"}}, {}, "", "no X server answers at DISPLAY=:7"},
      {{{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/u"}},
       {}, "wayland", ""},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, {}, "", "XDG_RUNTIME_DIR is not set"},
      {{{"WAYLAND_DISPLAY", "/run/u/wayland-1"}}, {}, "wayland", ""},
      // A platform named by the user is taken as asked, a list in its order.
      {{{"QT_QPA_PLATFORM", "vnc:addr=127.0.0.1:port=5901"}}, {}, "vnc", ""},
      {{{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":7"}}, {}, "offscreen", ""},
      {{{"QT_QPA_PLATFORM", "xcb"}}, {}, "", "QT_QPA_PLATFORM=xcb needs DISPLAY"},
      {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, {}, "xcb", ""},
      {{{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":1"}}, {}, "xcb", ""},
      {{{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", "/run/u"}, {"DISPLAY", ":1"}},
       {}, "", "no Wayland compositor at /run/u/wayland-0"},
      // Qt's own arguments come before the environment.
      {{{"QT_QPA_PLATFORM", "xcb"}}, {"radaduv", "-platform", "offscreen"}, "offscreen", ""},
      {{}, {"radaduv", "--display", ":1"}, "xcb", ""},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    // A missing variable reads as an empty string, so unset and empty look the same to
    // check_display.
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    // A case with no arguments runs with the program name alone.
    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"radaduv"} : c.args;
    const auto r = check_display(args, env, probe);
    const std::string where = ::testing::PrintToString(c.env) + " " +
                              ::testing::PrintToString(c.args);
    if (c.platform.empty()) {
      // A failure must start with "no display found", contain the case's detail, and name both
      // ways to fix it.
      EXPECT_EQ(r.problem.rfind("no display found", 0), 0u) << where << ": " << r.problem;
      EXPECT_NE(r.problem.find(c.detail), std::string::npos) << where << ": " << r.problem;
      // The line says what to set.
      EXPECT_NE(r.problem.find("set DISPLAY"), std::string::npos) << r.problem;
      EXPECT_NE(r.problem.find("QT_QPA_PLATFORM"), std::string::npos) << r.problem;
    } else {
      EXPECT_EQ(r.problem, "") << where;
      EXPECT_EQ(r.platform, c.platform) << where;
    }
  }
}

TEST(DisplayCheck, SoftwareDrawingWhereNoGpuIsBehindTheDisplay) {
  struct Case {
    std::map<std::string, std::string> env;
    bool x_direct, gpu, software;
  };
  // Drawing falls back to software when the X server is not direct, when there is no render node,
  // when LIBGL_ALWAYS_SOFTWARE is "1", or when the platform is vnc. "0" keeps the GPU, and eglfs
  // does not fall back.
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":1"}}, true, true, false},
      {{{"DISPLAY", ":1"}}, false, true, true},  // a virtual X server without DRI
      {{{"DISPLAY", ":1"}}, true, false, true},  // no render node to open
      {{{"DISPLAY", ":1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true, true},
      {{{"DISPLAY", ":1"}, {"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, true, false},
      {{{"QT_QPA_PLATFORM", "vnc"}}, true, true, true},
      {{{"QT_QPA_PLATFORM", "eglfs"}}, true, true, false},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.x_direct = c.x_direct;
    probe.gpu = c.gpu;
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    const auto r = check_display({"radaduv"}, env, probe);
    // Every case here has a usable platform, so only the software_gl flag varies.
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.software_gl, c.software) << ::testing::PrintToString(c.env) << c.x_direct << c.gpu;
  }
}

}  // namespace
}  // namespace tavro_agent::testing
