#pragma once
// One X display connection of one unit instance (never shared between threads), with X errors
// and a lost server turned into failures of the call instead of Xlib's exit().

#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::platform::x11 {

class Connection {
 public:
  /// Opens the display in DISPLAY; throws std::runtime_error with a Spanish text when none.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  /// The server went away (or the connection broke): every later call fails.
  bool lost() const { return lost_.load(); }

  /// Forgets any earlier X error.
  void clear_error();
  /// Waits for the server to process everything sent (when `sync`), then the failure since
  /// the last clear_error(), in Spanish: "" when there was none.
  std::string failure(bool sync = true);

 private:
  friend struct Handlers;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  std::atomic<int> error_code_{0};
  std::atomic<int> error_request_{0};
};

/// The monitors of RandR 1.5 (active ones), the primary first, then the server's order; the
/// whole screen when the server has no RandR 1.5 or lists none.
std::vector<Rect> monitors(Display* dpy);

}  // namespace tavro_agent::platform::x11
