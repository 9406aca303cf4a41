#pragma once
/// The window's view of the automation session: a "gui_session" UI event on each of its
/// changes (started, a step, a stop, the end), whoever's tool call caused it, and the list of
/// the desktop tools a session gates (what a stopped turn must also stop).

#include <memory>
#include <string_view>

#include "tavro_agent/base/json.h"
#include "tavro_agent/web_app/api.h"

namespace tavro_agent::web_app {

/// {"type": "gui_session", "state": "active"|"stopped"|"ended", "purpose", "steps",
/// "budget"} for the session current now.
base::Json gui_session_event();

/// Registers one session listener that pushes the event to the page while `state` lives
/// (listeners are never removed; a dropped controller's listener does nothing).
void watch_gui_session(std::weak_ptr<Api::State> state);

/// The gated tools of the screen, input and accessibility groups.
bool is_gated_desktop_tool(std::string_view name);

}  // namespace tavro_agent::web_app
