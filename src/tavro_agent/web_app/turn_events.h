#pragma once
/// What the controller makes of one turn event: UI events for the page, a tool call to run,
/// the end of the turn, or nothing. Pure, so that any object a backend may send can be
/// checked on its own.

#include <string>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::web_app {

using base::Json;

/// The members of a "tool_call" event that the controller reads.
struct ToolCallRequest {
  std::string tool_name;          ///< the member's text; "" when missing
  Json tool_call_id;              ///< as received; null when missing
  Json args;                      ///< as received; an empty object when missing or null
  bool requires_confirm = false;  ///< the member's truth value; false when missing
};
ToolCallRequest read_tool_call(const Json& event);

/// The text of a value as the page and the logs show it: a string as it is, null as "",
/// anything else as its JSON text.
std::string text_of(const Json& value);

struct TurnStep {
  enum class Kind { Ignore, Push, ToolCall, Done };
  Kind kind = Kind::Ignore;
  /// The UI events to push, in order (Push only).
  std::vector<Json> ui_events;
};

/// The step for one turn event: "message", "usage", "plan", "trace" and "error" push UI
/// events, "tool_call" asks for the call, "done" ends the turn, anything else is ignored.
TurnStep turn_step(const Json& event);

}  // namespace tavro_agent::web_app
