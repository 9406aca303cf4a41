// The display probe of the running system: X11 through libxcb (the library Qt's own X11
// plugin connects with), Wayland as a plain connection to the compositor's socket.
#include "tavro_agent/web_app/display_check.h"

#if defined(__linux__) || defined(__FreeBSD__)
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace tavro_agent::web_app {
namespace {

#if defined(__linux__) || defined(__FreeBSD__)
class NativeProbe : public DisplayProbe {
 public:
  bool x_server(const std::string& display, bool& direct_rendering) override {
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    const bool ok = c && xcb_connection_has_error(c) == 0;
    direct_rendering = false;
    if (ok) {
      // Mesa's drivers come through DRI; NVIDIA's own driver has its GLX extension instead.
      for (const char* ext : {"DRI3", "DRI2", "NV-GLX"}) {
        xcb_query_extension_cookie_t ck =
            xcb_query_extension(c, static_cast<uint16_t>(std::strlen(ext)), ext);
        xcb_query_extension_reply_t* rep = xcb_query_extension_reply(c, ck, nullptr);
        if (rep && rep->present) direct_rendering = true;
        std::free(rep);
      }
    }
    if (c) xcb_disconnect(c);
    return ok;
  }

  bool wayland(const std::string& path) override {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  bool render_node() override {
    if (access("/dev/nvidiactl", R_OK | W_OK) == 0) return true;
    DIR* dir = opendir("/dev/dri");
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, "renderD", 7) != 0) continue;
      const std::string node = std::string("/dev/dri/") + e->d_name;
      if (access(node.c_str(), R_OK | W_OK) == 0) {
        found = true;
        break;
      }
    }
    closedir(dir);
    return found;
  }
};
#else
// Windows and macOS always have their display; the check is never asked there.
class NativeProbe : public DisplayProbe {
 public:
  bool x_server(const std::string&, bool& direct_rendering) override {
    direct_rendering = true;
    return true;
  }
  bool wayland(const std::string&) override { return true; }
  bool render_node() override { return true; }
};
#endif

}  // namespace

DisplayProbe& native_display_probe() {
  static NativeProbe probe;
  return probe;
}

}  // namespace tavro_agent::web_app
