// A presence stream from the bytes on the wire to what the channel does with each event: the
// Server-Sent Events, then the action read from each event's data, with its defaults.
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/net/sse.h"
#include "tavro_agent/presence_events.h"

namespace base = tavro_agent::base;
using fuzz::Json;
using tavro_agent::PresenceAction;
using Kind = PresenceAction::Kind;

namespace {

// A missing member reads as a null value, so an absent member and an explicit null compare the
// same in the checks below.
Json member(const Json& o, const char* key) { return o.contains(key) ? o[key] : Json(); }

void check(const std::string& data) {
  const PresenceAction a = tavro_agent::read_presence_event(data);
  // Empty data counts as not JSON without being parsed at all.
  const Json j = data.empty() ? Json(Json::value_t::discarded) : base::parse_or_discarded(data);
  // An event is exactly a JSON object whose "type" member is a string; anything else must come
  // back as Skip carrying a non-empty reason.
  const bool event = !j.is_discarded() && j.is_object() && j.contains("type") && j["type"].is_string();
  // Skip happens if and only if the data is not an event, so an object with a string type is never
  // skipped, even when the type is unknown.
  FUZZ_CHECK((a.kind == Kind::Skip) == !event);
  if (!event) {
    FUZZ_CHECK(!a.skip_reason.empty());
    return;
  }
  FUZZ_CHECK(a.type == j["type"].get<std::string>());
  switch (a.kind) {
    case Kind::ToolCall:
      FUZZ_CHECK(a.type == "tool_call");
      // The command id must be truthy and must equal the member as sent.
      FUZZ_CHECK(base::truthy(a.command_id) && a.command_id == j["command_id"]);
      FUZZ_CHECK(!a.tool_name.empty());
      FUZZ_CHECK(a.args == member(j, "args"));
      FUZZ_CHECK(a.requires_confirm == base::truthy(member(j, "requires_confirm")));
      break;
    case Kind::DropCall:
      // A call is dropped only when its command id or its tool name is missing or falsy.
      FUZZ_CHECK(!base::truthy(member(j, "command_id")) || !base::truthy(member(j, "tool_name")));
      break;
    case Kind::Approval:
      FUZZ_CHECK(a.session_id == member(j, "session_id"));
      FUZZ_CHECK(member(j, "operator").is_string() ? a.operator_name == j["operator"]
                                                   : a.operator_name.empty());
      break;
    case Kind::SetMonitor:
      // The monitor defaults to 1 only when the member is absent; a member present as null stays
      // null.
      FUZZ_CHECK(a.monitor == (j.contains("monitor") ? j["monitor"] : Json(1)));
      break;
    case Kind::Control:
      FUZZ_CHECK(a.on == base::truthy(member(j, "on")));
      break;
    case Kind::Input:
      // An input event carries the whole parsed object through unchanged.
      FUZZ_CHECK(a.event == j);
      break;
    case Kind::RecvFile:
      FUZZ_CHECK(!a.name.empty());
      break;
    case Kind::Ignore:
      // Ignore is allowed only for types outside this list, so every listed type must reach its
      // own kind.
      for (const char* t : {"tool_call", "approval_request", "stream_start", "stream_stop",
                            "set_monitor", "control", "input", "clipboard_set", "clipboard_get",
                            "recv_file", "send_file"})
        FUZZ_CHECK(a.type != t);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in = fuzz::bytes(data + 1, size - 1);
  // The first byte picks the mode: odd means the rest is one event's data, even means the rest is
  // a raw stream.
  if (data[0] & 1) {  // the rest is one event's data
    check(in);
    return 0;
  }
  // Going over a cap throws SseLimitError, which ends the run quietly; every event popped before
  // the throw has already been checked.
  tavro_agent::net::SseParser parser(tavro_agent::net::SseLimits{4096, 16384});
  try {
    parser.feed(in);
    while (auto e = parser.pop()) check(e->data);
  } catch (const tavro_agent::net::SseLimitError&) {
  }
  return 0;
}
