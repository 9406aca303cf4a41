#include "tavro_agent/presence_events.h"

namespace tavro_agent {

using base::Json;

namespace {

// A member as text: missing or null gives `fallback`, text stays as is, anything else is
// written as JSON.
std::string text_member(const Json& event, const char* key, const std::string& fallback) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

Json member(const Json& event, const char* key, Json fallback = nullptr) {
  auto it = event.find(key);
  return it == event.end() ? fallback : *it;
}

PresenceAction skip(const char* reason) {
  PresenceAction a;
  a.skip_reason = reason;
  return a;
}

}  // namespace

PresenceAction read_presence_event(std::string_view data) {
  using Kind = PresenceAction::Kind;
  if (data.empty()) return skip("empty data");
  Json ev = base::parse_or_discarded(std::string(data));
  if (ev.is_discarded()) return skip("data is not JSON");
  if (!ev.is_object()) return skip("data is not an object");
  auto type_it = ev.find("type");
  if (type_it == ev.end() || !type_it->is_string()) return skip("type is not text");

  PresenceAction a;
  a.type = type_it->get<std::string>();
  const std::string& t = a.type;
  a.kind = Kind::Ignore;
  if (t == "tool_call") {
    a.command_id = member(ev, "command_id");
    const Json name = member(ev, "tool_name");
    if (!base::truthy(a.command_id) || !base::truthy(name)) {
      a.kind = Kind::DropCall;
      return a;
    }
    a.kind = Kind::ToolCall;
    a.tool_name = name.is_string() ? name.get<std::string>() : name.dump();
    a.args = member(ev, "args");
    a.requires_confirm = base::truthy(member(ev, "requires_confirm"));
  } else if (t == "approval_request") {
    a.kind = Kind::Approval;
    a.session_id = member(ev, "session_id");
    const Json op = member(ev, "operator");
    a.operator_name = op.is_string() ? op.get<std::string>() : "";
  } else if (t == "stream_start") {
    a.kind = Kind::StreamStart;
  } else if (t == "stream_stop") {
    a.kind = Kind::StreamStop;
  } else if (t == "set_monitor") {
    a.kind = Kind::SetMonitor;
    a.monitor = member(ev, "monitor", 1);
  } else if (t == "control") {
    a.kind = Kind::Control;
    a.on = base::truthy(member(ev, "on"));
  } else if (t == "input") {
    a.kind = Kind::Input;
    a.event = std::move(ev);
  } else if (t == "clipboard_set") {
    a.kind = Kind::ClipboardSet;
    a.text = text_member(ev, "text", "");
  } else if (t == "clipboard_get") {
    a.kind = Kind::ClipboardGet;
  } else if (t == "recv_file") {
    a.kind = Kind::RecvFile;
    a.name = text_member(ev, "name", "");
    if (a.name.empty()) a.name = "archivo";
    a.token = text_member(ev, "token", "");
  } else if (t == "send_file") {
    a.kind = Kind::SendFile;
    a.path = text_member(ev, "path", "");
    a.token = text_member(ev, "token", "");
  }
  return a;
}

}  // namespace tavro_agent
