#pragma once
// What the screen and input tools' units share: the clock seam, the input device of a call,
// and the mapping of an image point through the session that admitted the call.

#include <memory>
#include <string>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/tools/gui_session.h"

namespace spdlog {
class logger;
}

namespace tavro_agent::tools::gui::detail {

base::Clock& clock();
void sleep_seconds(double seconds);
std::shared_ptr<spdlog::logger> log();

/// One call's input device with the actions over it (the device serves one thread).
struct Input {
  std::unique_ptr<platform::InputDevice> device;
  platform::InputActions actions;
  Input();
};

/// Image point → screen point through `session`'s last capture (unchanged without one).
platform::Point map_point(const gui_session::GuiSession* session, int x, int y);

inline base::Json pair(int a, int b) { return base::Json::array({a, b}); }
inline base::Json pair(platform::Point p) { return pair(p.x, p.y); }

// The gated tools of the input unit (rows in gui.cpp).
base::Json gui_click(int x, int y, std::string button, bool double_click);
base::Json gui_move(int x, int y, double duration);
base::Json gui_drag(int x1, int y1, int x2, int y2, double duration);
base::Json gui_type(std::string text, double interval);
base::Json gui_press(std::string keys);
base::Json gui_scroll(base::Json direction, base::Json amount);
base::Json gui_wait(base::Json seconds);
base::Json gui_open_app(std::string name);
base::Json gui_request_password(std::string field_description);

}  // namespace tavro_agent::tools::gui::detail
