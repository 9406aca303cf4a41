#include "tavro_agent/platform/linux/x11_connection.h"

#include "tavro_agent/platform/native_desktop.h"

#include <X11/extensions/Xrandr.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tavro_agent::platform::x11 {

// Xlib's handlers are process-wide; ours answer for our own connections and hand any other
// display (a library's, Qt's) to the handler that was there before.
struct Handlers {
  static std::mutex mu;
  static std::vector<Connection*> ours;
  static XErrorHandler previous_error;
  static XIOErrorHandler previous_io;

  static Connection* find(Display* dpy) {
    std::lock_guard lock(mu);
    for (Connection* c : ours) {
      if (c->dpy_ == dpy) return c;
    }
    return nullptr;
  }

  static int on_error(Display* dpy, XErrorEvent* e) {
    if (Connection* c = find(dpy)) {
      int none = 0;
      if (c->error_code_.compare_exchange_strong(none, e->error_code)) {
        c->error_request_.store(e->request_code);
      }
      return 0;
    }
    return previous_error ? previous_error(dpy, e) : 0;
  }

  static int on_io_error(Display* dpy) {
    if (Connection* c = find(dpy)) {
      c->lost_.store(true);
      return 0;
    }
    return previous_io ? previous_io(dpy) : 0;
  }

  // Called by Xlib after the IO-error handler instead of exit(): returning hands the failure
  // back to the Xlib call that met it (libX11 1.8 and later).
  static void on_io_exit(Display*, void* data) { static_cast<Connection*>(data)->lost_.store(true); }

  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      previous_error = XSetErrorHandler(&Handlers::on_error);
      previous_io = XSetIOErrorHandler(&Handlers::on_io_error);
      // Writing to the socket of a server that died raises SIGPIPE, whose default action ends
      // the process before Xlib can report the broken connection; a handler someone else set
      // is left alone.
      struct sigaction current {};
      if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
      }
    });
  }
};

std::mutex Handlers::mu;
std::vector<Connection*> Handlers::ours;
XErrorHandler Handlers::previous_error = nullptr;
XIOErrorHandler Handlers::previous_io = nullptr;

Connection::Connection() {
  Handlers::install();
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error(name && *name
                                 ? "no se pudo abrir la pantalla X " + std::string(name)
                                 : std::string("no hay pantalla X (DISPLAY no esta definida)"));
  }
  {
    std::lock_guard lock(Handlers::mu);
    Handlers::ours.push_back(this);
  }
  XSetIOErrorExitHandler(dpy_, &Handlers::on_io_exit, this);
}

Connection::~Connection() {
  // Closing a broken connection only frees it; its handlers stay ours until it is gone.
  XCloseDisplay(dpy_);
  std::lock_guard lock(Handlers::mu);
  Handlers::ours.erase(std::remove(Handlers::ours.begin(), Handlers::ours.end(), this),
                       Handlers::ours.end());
}

void Connection::clear_error() {
  error_code_.store(0);
  error_request_.store(0);
}

std::string Connection::failure(bool sync) {
  if (!lost_.load() && sync) XSync(dpy_, False);
  if (lost_.load()) return "se perdio la conexion con el servidor X";
  int code = error_code_.exchange(0);
  if (code == 0) return "";
  char text[128] = {};
  XGetErrorText(dpy_, code, text, sizeof text);
  return "error del servidor X: " + std::string(text) + " (peticion " +
         std::to_string(error_request_.load()) + ")";
}

std::vector<Rect> monitors(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  std::vector<Rect> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &n);
    if (list) {
      // The server puts its primary first already; the order is ours all the same.
      std::vector<ListedMonitor> listed;
      for (int i = 0; i < n; ++i) {
        listed.push_back({{list[i].x, list[i].y, list[i].width, list[i].height},
                          list[i].primary != 0});
      }
      out = primary_first(listed);
      XRRFreeMonitors(list);
    }
  }
  if (out.empty()) {
    int s = DefaultScreen(dpy);
    out.push_back({0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)});
  }
  return out;
}

}  // namespace tavro_agent::platform::x11
