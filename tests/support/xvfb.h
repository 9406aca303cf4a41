#pragma once
// A private X server for a test (Xvfb on a display number it picks itself), and a reader of
// the X probe's event lines.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/line_reader.h"

namespace tavro_agent::testing {

class Xvfb {
 public:
  /// Starts Xvfb with one screen of `screen` ("1920x1080x24") and `extra` arguments, waits
  /// until it accepts clients, and points DISPLAY at it. Throws std::runtime_error.
  explicit Xvfb(const std::string& screen = "1920x1080x24", std::vector<std::string> extra = {});
  /// Kills the server; DISPLAY is left as it is.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  /// Kills the server at once (SIGKILL) and reaps it, as a crash would.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

/// A child program whose standard output is read line by line with a time limit.
class LineChild {
 public:
  LineChild(const std::string& exe, std::vector<std::string> args);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  /// The next line without its end, or nullopt when none came within `limit` (or at the end).
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// Skips lines until one starts with `prefix`; that line, or nullopt.
  std::optional<std::string> until(const std::string& prefix,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  LineReader reader_;
};

/// The text of the X probe's key presses ("key_press CODE TEXT" lines) until `want` bytes
/// arrived or a line does not come in time.
std::string typed(LineChild& probe, size_t want);

}  // namespace tavro_agent::testing
