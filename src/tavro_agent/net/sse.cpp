/*
 * Decodes a Server-Sent Events byte stream incrementally. `feed` holds back the first bytes until
 * they prove to be `kBom` or not. `consume` cuts lines across chunk boundaries, and `end_line`
 * repairs invalid UTF-8. `process_line` fills the pending event, and `dispatch` queues it for
 * `pop` in stream order. `SseReader` pulls chunks from its source only while that queue is empty.
 * Partial lines and events live in the parser between feeds, so one parser follows one stream.
 */
#include "tavro_agent/net/sse.h"

#include "tavro_agent/base/text.h"

namespace tavro_agent::net {
namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

SseParser::SseParser(SseLimits limits) : limits_(limits) {}

void SseParser::feed(std::string_view bytes) {
  if (!started_) {
    // Takes only as many bytes as the BOM still lacks. A first chunk "da" fails the prefix test
    // and is replayed through `consume`.
    size_t take = std::min(kBom.size() - bom_.size(), bytes.size());
    bom_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (kBom.substr(0, bom_.size()) == bom_) {
      if (bom_.size() < kBom.size()) return;  // the rest may still be a BOM
      started_ = true;
      bom_.clear();
    } else {
      started_ = true;
      std::string head;
      head.swap(bom_);
      consume(head);
    }
  }
  consume(bytes);
}

void SseParser::consume(std::string_view bytes) {
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    size_t end = bytes.find_first_of("\r\n");
    size_t piece = end == std::string_view::npos ? bytes.size() : end;
    // Checked before appending, so the cap holds across chunks. With `max_line` 4, a held "abc"
    // plus a 3-byte piece throws.
    if (line_.size() + piece > limits_.max_line)
      throw SseLimitError("event stream line longer than " + std::to_string(limits_.max_line) +
                          " bytes");
    line_.append(bytes.substr(0, piece));
    if (end == std::string_view::npos) return;
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    end_line();
  }
}

void SseParser::end_line() {
  std::string line;
  line.swap(line_);
  if (base::is_valid_utf8(line)) {
    process_line(line);
  } else {
    process_line(base::decode_utf8_lossy(line));
  }
}

void SseParser::process_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line, value;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    // The +1 counts the LF appended after each value. "data" with no colon adds an empty value, so
    // it still adds one byte.
    if (data_.size() + value.size() + 1 > limits_.max_event)
      throw SseLimitError("event stream event larger than " + std::to_string(limits_.max_event) +
                          " bytes");
    data_.append(value);
    data_ += '\n';
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Nineteen digits at most keeps `stoull` from overflowing 64 bits. Any other character leaves
    // the previous `retry_` in place.
    bool digits = !value.empty() && value.size() <= 19;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) retry_ = std::stoull(std::string(value));
  }
}

void SseParser::dispatch() {
  // An event with only "event" lines is discarded, and its type does not carry over.
  if (data_.empty()) {
    type_.clear();
    return;
  }
  SseEvent ev;
  data_.pop_back();  // the LF after the last data line
  ev.data.swap(data_);
  if (!type_.empty()) ev.type.swap(type_);
  type_.clear();
  ev.last_event_id = last_id_;
  ev.retry = retry_;
  ready_.push_back(std::move(ev));
}

std::optional<SseEvent> SseParser::pop() {
  if (ready_.empty()) return std::nullopt;
  SseEvent ev = std::move(ready_.front());
  ready_.pop_front();
  return ev;
}

SseReader::SseReader(Source source, SseLimits limits)
    : source_(std::move(source)), parser_(limits) {}

std::optional<SseEvent> SseReader::next() {
  std::string chunk;
  // Events already queued are returned before `ended_` or the source is consulted.
  while (!parser_.has_event()) {
    if (ended_) return std::nullopt;
    if (!source_(chunk)) {
      ended_ = true;
      return std::nullopt;  // a partial event at the end is dropped
    }
    parser_.feed(chunk);
  }
  return parser_.pop();
}

}  // namespace tavro_agent::net
