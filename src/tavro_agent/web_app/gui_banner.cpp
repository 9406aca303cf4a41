#include "tavro_agent/web_app/gui_banner.h"

#include <array>

#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/web_app/api_state.h"

namespace tavro_agent::web_app {
namespace {

namespace gs = tools::gui_session;

Json event(const char* state, const std::string& purpose, int steps, int budget) {
  Json e = Json::object();
  e["type"] = "gui_session";
  e["state"] = state;
  e["purpose"] = purpose;
  e["steps"] = steps;
  e["budget"] = budget;
  return e;
}

Json event_of(const gs::SessionPtr& s) {
  if (!s) return event("ended", "", 0, 0);
  return event(s->stop_requested() ? "stopped" : "active", s->purpose, s->steps_used(),
               s->max_steps);
}

int int_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

Json gui_session_event() { return event_of(gs::current()); }

void watch_gui_session(std::weak_ptr<Api::State> state) {
  gs::add_listener([state](const std::string& name, const Json& payload) {
    auto s = state.lock();
    if (!s) return;
    // Called under the session's lock: read the session without the unit's operations.
    gs::SessionPtr current = gs::current();
    Json e;
    if (name == "started") {
      e = event("active", payload.value("purpose", std::string()), 0,
                int_member(payload, "max_steps"));
    } else if (name == "ended") {
      e = event("ended", "", 0, 0);
    } else {
      e = event_of(current);
      if (name == "step" && current) e["steps"] = int_member(payload, "steps_used");
    }
    s->push(e);
  });
}

bool is_gated_desktop_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kGated = {
      "gui_screenshot",     "gui_click",
      "gui_move",           "gui_type",
      "gui_press",          "gui_scroll",
      "gui_drag",           "gui_wait",
      "gui_open_app",       "gui_request_password",
      "ui_get_tree",        "ui_find_element",
      "ui_click_element",   "ui_type_in_element",
      "ui_focus_window",    "ui_get_active_window",
      "ui_annotate_screen", "ui_click_by_id",
      "ui_type_by_id"};
  for (auto g : kGated)
    if (g == name) return true;
  return false;
}

}  // namespace tavro_agent::web_app
