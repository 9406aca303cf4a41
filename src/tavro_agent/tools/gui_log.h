#pragma once
/// The action log of an automation session: one folder per session under the agent's data
/// folder, holding the screenshots sent to the model, one record per pointer or keyboard
/// action, and the latest screenshot with the action's target marked. Writing it never stops
/// an action: failures are logged.

#include <filesystem>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/gui_session.h"

namespace tavro_agent::tools::gui::action_log {

/// "%Y%m%d_%H%M%S" of `started_at` in local time, "_", then `purpose` with every character
/// that is neither a letter nor a digit (of any script) replaced by "_", cut to 40 characters.
std::string folder_name(double started_at, const std::string& purpose);

/// Makes `root`/`name` (parents too), or `name`_2, `name`_3 ... when that folder exists
/// already: it belongs to an earlier session. Throws std::filesystem::filesystem_error.
std::filesystem::path create_folder(const std::filesystem::path& root, const std::string& name);

/// The session's folder under APP_DIR/"gui_sessions": made on first use and cached on the
/// session. Throws when it cannot be made.
std::filesystem::path session_folder(gui_session::GuiSession& session);

/// "{step:03d}_" for the session's current step.
std::string step_prefix(const gui_session::GuiSession& session);

/// Writes "{step:03d}_{action}.json": {"step", "ts", "action", then `members`}.
void write_record(gui_session::GuiSession& session, const std::string& action,
                  const base::Json& members);

/// Saves the image sent to the model as "{step:03d}_screenshot.png".
void save_screenshot(gui_session::GuiSession& session, const std::string& png);

/// Draws the target of an action on a copy of the latest screenshot of the folder and saves it
/// as "{step:03d}_target.png"; nothing without a capture in the session or a readable
/// screenshot.
void mark_target(gui_session::GuiSession& session, int x, int y, const std::string& label);

}  // namespace tavro_agent::tools::gui::action_log
