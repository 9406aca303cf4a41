#pragma once
// Lines from a child's output pipe, with a time limit on each wait: shared by the test support's
// children that report what happened to them (the X probe, the accessibility test window).

#include <chrono>
#include <optional>
#include <string>

namespace tavro_agent::testing {

class LineReader {
 public:
  /// Reads `fd` (not owned).
  explicit LineReader(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    buffer_.clear();
  }

  /// The next line without its end, or nullopt when none came within `limit` (or at the end).
  std::optional<std::string> line(std::chrono::milliseconds limit);
  /// Skips lines until one starts with `prefix`; that line, or nullopt.
  std::optional<std::string> until(const std::string& prefix, std::chrono::milliseconds limit);

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace tavro_agent::testing
