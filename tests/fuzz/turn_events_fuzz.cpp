// A turn's stream from the bytes on the wire to what the controller does: Server-Sent Events,
// the turn event object of each event's data, and the step it leads to (UI events with their
// members in the fixed order, a tool call, or the end of the turn).
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/net/sse.h"
#include "tavro_agent/web_app/turn_events.h"

namespace base = tavro_agent::base;
using fuzz::Json;
using tavro_agent::web_app::TurnStep;

namespace {

// Gives the exact key order that a UI event of the given type must have. Any type not listed gets
// the empty list, so an event of an unknown type passes the key check only when it has no keys.
const std::vector<std::string>& order_of(const std::string& type) {
  static const std::vector<std::string> bubble{"type", "role", "text"},
      usage{"type", "used", "limit"}, plan{"type", "tasks"}, trace{"type", "summary", "scope"},
      busy{"type", "label"}, error{"type", "message"}, none;
  if (type == "bubble") return bubble;
  if (type == "usage") return usage;
  if (type == "plan") return plan;
  if (type == "trace") return trace;
  if (type == "busy") return busy;
  if (type == "error") return error;
  return none;
}

// Returns false once the turn has ended.
bool check_event(const Json& ev) {
  FUZZ_CHECK(ev.is_object());
  // A missing "type" becomes a null Json, which equals none of the strings below. Such an event
  // must therefore not lead to a Push step and must produce no UI events.
  const Json type = ev.contains("type") ? ev["type"] : Json();
  TurnStep step = tavro_agent::web_app::turn_step(ev);
  // Returning false here is what makes the stream loop stop at the end of the turn.
  if (type == "done") {
    FUZZ_CHECK(step.kind == TurnStep::Kind::Done && step.ui_events.empty());
    return false;
  }
  if (type == "tool_call") {
    FUZZ_CHECK(step.kind == TurnStep::Kind::ToolCall && step.ui_events.empty());
    // Even when the event has no args, or null args, read_tool_call must give a non-null args
    // value. Args the event does supply must come through unchanged.
    auto call = tavro_agent::web_app::read_tool_call(ev);
    FUZZ_CHECK(!call.args.is_null());
    if (ev.contains("args") && !ev["args"].is_null()) FUZZ_CHECK(call.args == ev["args"]);
    FUZZ_CHECK(call.requires_confirm ==
               (ev.contains("requires_confirm") && base::truthy(ev["requires_confirm"])));
    FUZZ_CHECK(base::is_valid_utf8(call.tool_name));
    return true;
  }
  // Only these five types may lead to a Push step. Every other type, a missing one included, must
  // give a non-Push step with no UI events.
  static const char* kPushing[] = {"message", "usage", "plan", "trace", "error"};
  bool pushes = false;
  for (const char* t : kPushing) pushes = pushes || type == t;
  FUZZ_CHECK(pushes == (step.kind == TurnStep::Kind::Push));
  // A trace step pushes two events, the trace itself and the busy event read below. Every other
  // pushing type pushes exactly one.
  FUZZ_CHECK(step.ui_events.size() == (!pushes ? 0u : type == "trace" ? 2u : 1u));
  for (const Json& e : step.ui_events) {
    FUZZ_CHECK(e["type"].is_string());
    FUZZ_CHECK(fuzz::keys_of(e) == order_of(e["type"].get<std::string>()));
    base::DumpOptions opts;
    opts.ensure_ascii = false;
    // The dump is made without ASCII escaping, so a string member holding invalid UTF-8 would show
    // up as invalid bytes in the result.
    FUZZ_CHECK(base::is_valid_utf8(base::dumps(e, opts)));  // what reaches the page
  }
  if (type == "trace") {
    // Index 1 is the busy event, which carries the label. Index 0 is the trace, which carries the
    // summary.
    const Json& busy = step.ui_events[1];
    const std::string label = busy["label"];
    const std::string summary = tavro_agent::web_app::text_of(step.ui_events[0]["summary"]);
    FUZZ_CHECK(base::char_count(label) <= 60);
    FUZZ_CHECK(base::starts_with(summary, label));
    // Both cases, counted in characters: a 45-character summary must equal its label exactly, and
    // a 100-character summary must give a label made of its first 60 characters.
    FUZZ_CHECK(base::char_count(summary) <= 60 ? label == summary : base::char_count(label) == 60);
  }
  if (type == "plan") FUZZ_CHECK(!step.ui_events[0]["tasks"].is_null());
  return true;
}

}  // namespace

// The first byte chooses the mode and is not part of the input. An odd byte means the rest is one
// event's data, and an even byte means it is a raw SSE stream. An empty input has no selector
// byte, so it is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1) {
    // The rest is one event's data.
    auto ev = tavro_agent::turn_event_object(in);
    Json j = base::parse_or_discarded(in);
    // An event object exists exactly when the text is non-empty, parses as JSON, and is an object.
    // For example, "[1]" and "42" both give none.
    FUZZ_CHECK(ev.has_value() == (!in.empty() && !j.is_discarded() && j.is_object()));
    if (ev) check_event(*ev);
    return 0;
  }
  tavro_agent::net::SseParser parser(tavro_agent::net::SseLimits{4096, 16384});
  // If the fed bytes break a parser limit, SseLimitError is thrown and caught below, which quietly
  // ends this input.
  try {
    parser.feed(in);
    while (auto e = parser.pop()) {
      auto ev = tavro_agent::turn_event_object(e->data);
      // Data that is empty must never turn into a turn event.
      if (e->data.empty()) FUZZ_CHECK(!ev);
      // Checking stops at the first done event, so any events after it in the same input go
      // unchecked.
      if (ev && !check_event(*ev)) break;
    }
  } catch (const tavro_agent::net::SseLimitError&) {
  }
  return 0;
}
