#pragma once
// Shared by the element tools (ui_auto.cpp) and the numbered marks (ui_marks.cpp): the
// clock, text helpers, the walks and searches over the element model (Windows, Linux) and
// over the macOS AX interfaces.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/platform/mac_accessibility.h"
#include "tavro_agent/platform/ui_automation.h"
#include "tavro_agent/tools/gui_session.h"

namespace tavro_agent::tools::ui_auto::detail {

using base::Json;
using platform::AxElement;
using platform::MacAccessibility;
using platform::UiAutomation;
using platform::UiElement;

inline constexpr const char* kNoSession = "Sin sesion activa. Llama gui_session_start primero.";
inline constexpr const char* kUnsupported = "Plataforma no soportada";
inline constexpr const char* kPasswordText = "Texto parece password; usa gui_request_password.";
/// Written in action descriptions for an absent role, name or app.
inline constexpr const char* kAbsent = "None";

/// Which interface serves the running platform.
enum class Backend { model, mac, none };
Backend backend();

base::Clock& clock();
void wait_seconds(double seconds);

/// Runs the platform's branch with the element model's client (its absence, or another
/// platform, is the tool's failure) or the macOS interfaces.
Json on_platform(const std::function<Json(UiAutomation&)>& on_model,
                 const std::function<Json(MacAccessibility&)>& on_mac);

/// Present and not empty.
bool given(const std::optional<std::string>& v);
/// Case-insensitive containment (Unicode lower-casing).
bool contains_ci(std::string_view haystack, std::string_view needle);
std::string or_absent(const std::optional<std::string>& v);
/// 'name' between single quotes, or the absent marker.
std::string quoted_or_absent(const std::optional<std::string>& v);
/// The lower-cased text holds "password" or "contrasena".
bool has_password_word(std::string_view text);

/// Runs `round` until it gives something, or `timeout` seconds have passed, waiting 0.25 s
/// between rounds; always runs at least one round (a timeout of 0 or less searches once).
template <typename T>
T poll(double timeout, const std::function<T()>& round);

/// Visits in pre-order; returning false ends the whole walk.
template <typename E>
using Visitor = std::function<bool(const std::shared_ptr<E>& element, int depth)>;

namespace model {

/// The process's client; noted so that the session's end reaches it. Throws
/// UiAutomationError when there is no accessibility here.
std::shared_ptr<UiAutomation> client();
/// The session ended: tells the client noted since it began, if any.
void session_ended();

/// Children are read only below `max_depth`; a failure to read them ends the descent below
/// that element and the walk goes on with its siblings.
void walk(const std::shared_ptr<UiElement>& root, int max_depth, const Visitor<UiElement>& visit);
/// The element's members as the model sees them.
Json describe(UiElement& e);
/// The foreground window climbed to its WindowControl/PaneControl; none on any failure.
std::shared_ptr<UiElement> active_window(UiAutomation& ua);
/// The first top-level window whose name contains `app` (case-insensitive); none without.
std::shared_ptr<UiElement> window_named(UiAutomation& ua, const std::optional<std::string>& app);
/// The window named by `app`, else the active window, else the desktop root.
std::shared_ptr<UiElement> app_or_active_root(UiAutomation& ua,
                                              const std::optional<std::string>& app);
/// The element search with polling; never returns the search root.
std::shared_ptr<UiElement> find(UiAutomation& ua, const std::optional<std::string>& role,
                                const std::optional<std::string>& name,
                                const std::optional<std::string>& app, bool substring,
                                double timeout);
/// `clicks` left clicks at the centre of the element's rectangle as it is now (a closed
/// window's element throws its interface error), then waits `wait` seconds. Throws.
void click(UiElement& e, int clicks, double wait);
/// The interactive elements under the window for the marks, ids from 1.
gui_session::Annotation collect(UiAutomation& ua, const std::optional<std::string>& app,
                                int max_depth);

}  // namespace model

namespace mac {

/// Without `app` the first active application, else the first whose name contains it.
std::optional<int> app_pid(MacAccessibility& ax, const std::optional<std::string>& app);
/// AXTitle, else AXValue, as text ("" when neither has one).
std::string title_or_value(MacAccessibility& ax, AxElement& e);
void walk(MacAccessibility& ax, const std::shared_ptr<AxElement>& root, int max_depth,
          const Visitor<AxElement>& visit);
Json describe(MacAccessibility& ax, AxElement& e);
std::shared_ptr<AxElement> find(MacAccessibility& ax, const std::optional<std::string>& role,
                                const std::optional<std::string>& name,
                                const std::optional<std::string>& app, bool substring,
                                double timeout);
gui_session::Annotation collect(MacAccessibility& ax, const std::optional<std::string>& app,
                                int max_depth);

}  // namespace mac

// The numbered marks' tools (ui_marks.cpp).
Json ui_annotate_screen(std::optional<std::string> app, int max_depth);
Json ui_click_by_id(int element_id, bool double_click);
Json ui_type_by_id(int element_id, std::string text);

template <typename T>
T poll(double timeout, const std::function<T()>& round) {
  using namespace std::chrono;
  base::Clock& c = clock();
  // Bounded so that the arithmetic cannot overflow; NaN searches once.
  double seconds = timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
  const auto deadline = c.now() + duration_cast<milliseconds>(duration<double>(seconds));
  for (;;) {
    T found = round();
    if (found) return found;
    auto now = c.now();
    if (now >= deadline) return found;
    auto pause =
        std::min<milliseconds>(milliseconds(250), duration_cast<milliseconds>(deadline - now));
    c.sleep_for(std::max(pause, milliseconds(1)), base::CancellationToken());
  }
}

}  // namespace tavro_agent::tools::ui_auto::detail
