#pragma once
/// Server-Sent Events decoding as the WHATWG EventSource rules have it: LF, CR and CR LF line
/// ends (mixed), a leading byte order mark, comment lines, fields without a colon, one space
/// after the colon removed, data lines joined with LF, dispatch only at a blank line (so a
/// partial event at the end of the stream is dropped). Lines and events are capped so that a
/// hostile stream cannot exhaust memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro_agent::net {

struct SseEvent {
  std::string type = "message";   ///< the "event" field, "message" when absent or empty
  std::string data;               ///< the "data" lines joined with LF
  std::string last_event_id;      ///< the last "id" seen on the stream (kept across events)
  std::optional<uint64_t> retry;  ///< a "retry" field made only of ASCII digits
};

struct SseLimits {
  size_t max_line = 1 << 20;   ///< bytes in one line, line end excluded
  size_t max_event = 8 << 20;  ///< bytes of data gathered for one event
};

/// A line or an event exceeded its cap; the stream cannot be trusted any further.
class SseLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Incremental decoder: feed bytes as they arrive, pop events once dispatched.
class SseParser {
 public:
  explicit SseParser(SseLimits limits = {});

  /// Consumes bytes; complete events become available through `pop`. Throws SseLimitError.
  void feed(std::string_view bytes);
  /// The next dispatched event, in stream order.
  std::optional<SseEvent> pop();
  bool has_event() const { return !ready_.empty(); }

 private:
  void consume(std::string_view bytes);
  void end_line();
  void process_line(std::string_view line);
  void dispatch();

  SseLimits limits_;
  std::string line_;
  bool started_ = false;   // the byte order mark may only lead the stream
  std::string bom_;        // the first bytes, until they prove to be a BOM or not
  bool after_cr_ = false;  // an LF right after CR belongs to the same line end
  std::string data_;
  std::string type_;
  std::string last_id_;
  std::optional<uint64_t> retry_;
  std::deque<SseEvent> ready_;
};

/// Pull-based reader over a byte source: `next` reads the source only until one event is
/// ready, so nothing is read while the consumer works between events.
class SseReader {
 public:
  /// Fills `chunk` with the next bytes; returns false at the end of the source.
  using Source = std::function<bool(std::string& chunk)>;

  explicit SseReader(Source source, SseLimits limits = {});

  /// The next event; nullopt at the end of the source (a trailing partial event is dropped).
  /// Errors of the source and SseLimitError propagate.
  std::optional<SseEvent> next();

 private:
  Source source_;
  SseParser parser_;
  bool ended_ = false;
};

}  // namespace tavro_agent::net
