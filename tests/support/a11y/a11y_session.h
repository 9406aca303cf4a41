#pragma once
// A private desktop accessibility setup for one test: a D-Bus session bus and AT-SPI2's bus
// launcher (which starts the accessibility bus and its registry) on the X display in DISPLAY,
// and the Qt test application (tests/support/ui_probe) as a child whose report lines are read.
//
//   testing::Xvfb x;                    // first: the launcher needs the display
//   testing::A11ySession a11y;          // DBUS_SESSION_BUS_ADDRESS now points at it
//   a11y.set_enabled(true);             // Qt exposes its tree only if this was on at its start
//   testing::UiProbe app(UI_PROBE, {}); // waits for its window; app.widget("aceptar") ...
//
// Each test gets its own buses, so tests run in parallel. Link tavro_testing_a11y; the probe's
// path is the target file of ui_probe.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/line_reader.h"

namespace tavro_agent::testing {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class A11ySession {
 public:
  /// Starts the session bus and the bus launcher, waits until the launcher answers with the
  /// accessibility bus's address, and points DBUS_SESSION_BUS_ADDRESS at the session bus (the
  /// earlier value comes back at the end). Throws std::runtime_error.
  A11ySession();
  /// Stops the launcher, the accessibility bus, its registry and the session bus.
  ~A11ySession();
  A11ySession(const A11ySession&) = delete;
  A11ySession& operator=(const A11ySession&) = delete;

  const std::string& session_address() const { return session_address_; }
  /// org.a11y.Bus.GetAddress.
  std::string accessibility_address();
  /// The desktop's accessibility switch (org.a11y.Status.IsEnabled).
  bool enabled();
  void set_enabled(bool on);
  /// Kills the launcher and the accessibility bus at once (SIGKILL), as a crash would; the
  /// session bus stays.
  void kill_accessibility_bus();

 private:
  void stop();
  pid_t group_ = -1;  // process group of everything started here
  pid_t daemon_ = -1;
  pid_t launcher_ = -1;
  std::string session_address_;
  std::string runtime_dir_;
  std::optional<std::string> previous_address_;
};

/// The test application as a child: standard input for its commands, standard output read as
/// its report lines (see ui_probe.cpp for both).
class UiProbe {
 public:
  /// Starts `exe` with `args` and waits for its "ready" line, keeping the "widget" lines
  /// before it. Throws std::runtime_error when it does not come within `limit`.
  UiProbe(const std::string& exe, std::vector<std::string> args,
          std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Kills it (SIGKILL) unless it ended already.
  ~UiProbe();
  UiProbe(const UiProbe&) = delete;
  UiProbe& operator=(const UiProbe&) = delete;

  const ScreenRect& window() const { return window_; }
  /// A named widget's screen rectangle as the application placed it; throws when unknown.
  const ScreenRect& widget(const std::string& object_name) const;
  /// Sends one command line ("dialog", "close", "quit").
  void send(const std::string& command);
  /// The next report line, or nullopt when none came within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// Skips lines until one starts with `prefix`; that line, or nullopt.
  std::optional<std::string> until(const std::string& prefix,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));
  pid_t pid() const { return pid_; }
  /// Kills it now (SIGKILL) and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  LineReader reader_;
  ScreenRect window_;
  std::map<std::string, ScreenRect> widgets_;
};

}  // namespace tavro_agent::testing
