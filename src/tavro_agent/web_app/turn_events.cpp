#include "tavro_agent/web_app/turn_events.h"

#include "tavro_agent/base/text.h"

namespace tavro_agent::web_app {

namespace {

// A member's value; `fallback` when missing (a present null stays null).
Json member(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// A member's value; `fallback` when missing or null.
Json member_not_null(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? fallback : *it;
}

Json ui_event(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

}  // namespace

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return base::dumps(v);
}

ToolCallRequest read_tool_call(const Json& event) {
  ToolCallRequest call;
  call.tool_name = text_of(member(event, "tool_name", ""));
  call.tool_call_id = member(event, "tool_call_id", Json());
  call.args = member_not_null(event, "args", Json::object());
  call.requires_confirm = base::truthy(member(event, "requires_confirm", false));
  return call;
}

TurnStep turn_step(const Json& ev) {
  TurnStep step;
  const Json type = member(ev, "type", Json());
  if (type == "tool_call") {
    step.kind = TurnStep::Kind::ToolCall;
    return step;
  }
  if (type == "done") {
    step.kind = TurnStep::Kind::Done;
    return step;
  }
  auto& out = step.ui_events;
  if (type == "message") {
    Json e = ui_event("bubble");
    e["role"] = "assistant";
    e["text"] = member(ev, "content", "");
    out.push_back(std::move(e));
  } else if (type == "usage") {
    Json e = ui_event("usage");
    e["used"] = member(ev, "used", 0);
    e["limit"] = member(ev, "limit", 0);
    out.push_back(std::move(e));
  } else if (type == "plan") {
    Json e = ui_event("plan");
    e["tasks"] = member_not_null(ev, "tasks", Json::array());
    out.push_back(std::move(e));
  } else if (type == "trace") {
    Json summary = member_not_null(ev, "summary", "");
    Json e = ui_event("trace");
    e["summary"] = summary;
    e["scope"] = member(ev, "scope", "");
    out.push_back(std::move(e));
    Json busy = ui_event("busy");
    busy["label"] = base::head_chars(text_of(summary), 60);
    out.push_back(std::move(busy));
  } else if (type == "error") {
    Json e = ui_event("error");
    e["message"] = member(ev, "error", "");
    out.push_back(std::move(e));
  }
  if (!out.empty()) step.kind = TurnStep::Kind::Push;
  return step;
}

}  // namespace tavro_agent::web_app
