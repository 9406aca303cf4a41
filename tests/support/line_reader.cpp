/*
 * Keeps bytes read past a newline in buffer_ for the next call. line polls the descriptor until a
 * whole line arrives or the deadline passes, and until repeats line against one shared deadline.
 */
#include "support/line_reader.h"

#include <poll.h>
#include <unistd.h>

namespace tavro_agent::testing {

std::optional<std::string> LineReader::line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string l = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With the deadline gone or no descriptor, nothing more is read, but whole lines already
    // buffered were served above.
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    // Zero bytes means the writer closed; a last piece without a newline stays in the buffer and
    // is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> LineReader::until(const std::string& prefix,
                                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto l = line(left);
    if (!l) return std::nullopt;
    // rfind at position 0 only tests whether the line starts with the prefix.
    if (l->rfind(prefix, 0) == 0) return l;
  }
}

}  // namespace tavro_agent::testing
