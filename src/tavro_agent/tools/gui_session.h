#pragma once
/// The automation session: the consent and step budget of every tool that looks at or acts on
/// the desktop. At most one per process, shared by the conversation's and the operators' tool
/// calls, never persisted. The current session is a shared pointer published atomically, so a
/// tool keeps the session that admitted it and writes only into that one, even when it has
/// ended and another has started meanwhile.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"

namespace tavro_agent::platform {
class UiElement;
class AxElement;
}  // namespace tavro_agent::platform

namespace tavro_agent::tools::gui_session {

using base::Json;

/// How the image the model saw maps to the input facility's coordinates.
struct Capture {
  int monitor_index = 1;  ///< 1-based
  int offset_x = 0;       ///< the monitor's left edge, logical screen coordinates
  int offset_y = 0;
  int logical_w = 0;
  int logical_h = 0;
  int image_w = 0;
  int image_h = 0;
  int physical_w = 0;  ///< device pixels of the raw grab
  int physical_h = 0;

  double scale_x() const { return image_w == 0 ? 1.0 : double(logical_w) / image_w; }
  double scale_y() const { return image_h == 0 ? 1.0 : double(logical_h) / image_h; }
  bool operator==(const Capture&) const = default;
};

/// One element of the last accessibility annotation. Exactly one handle is set: `element` for
/// the element model of Windows and Linux, `ax` for macOS. Handles are live references: acting
/// on one whose window closed fails with the interface's own text.
struct MarkedElement {
  std::string role;
  std::string name;
  std::string automation_id;
  std::optional<std::array<int, 4>> rect;  ///< left, top, right, bottom in screen pixels
  std::shared_ptr<platform::UiElement> element;
  std::shared_ptr<platform::AxElement> ax;
};
using Annotation = std::map<int, MarkedElement>;

class GuiSession {
 public:
  GuiSession(std::string purpose, int max_steps, double started_at);

  const std::string purpose;
  const int max_steps;
  const double started_at;  ///< wall-clock seconds since the epoch

  int steps_used() const { return steps_used_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }
  /// Fires with the stop flag, so a waiting action ends at once.
  const base::CancellationToken& stopped() const { return stopped_; }

  /// The last capture and annotation have a small lock of their own; the last writer wins.
  std::optional<Capture> last_capture() const;
  void set_last_capture(const Capture& c);
  /// Null before the first annotation.
  std::shared_ptr<const Annotation> annotation() const;
  void set_annotation(Annotation elements);

  /// The action-log folder: made by `create` on first use (under the field lock, so two tools
  /// racing make it once) and cached. `create` may throw; nothing is cached then.
  std::filesystem::path log_dir(const std::function<std::filesystem::path()>& create);
  /// The folder if it was made already.
  std::optional<std::filesystem::path> cached_log_dir() const;

 private:
  friend struct Unit;
  std::atomic<int> steps_used_{0};
  std::atomic<bool> stop_requested_{false};
  base::CancellationToken stopped_;
  mutable std::mutex fields_mu_;
  std::optional<Capture> last_capture_;
  std::shared_ptr<const Annotation> annotation_;
  std::optional<std::filesystem::path> log_dir_;
};

using SessionPtr = std::shared_ptr<GuiSession>;

/// Makes a fresh session current, replacing any current one; notifies "started".
SessionPtr start(const std::string& purpose, int max_steps);
/// Like start, but only while no session is current (tested and made under the one lock, so
/// two racing starts never both open one); null when one is open.
SessionPtr start_if_none(const std::string& purpose, int max_steps);
/// Drops the current session; notifies "ended" {"reason"}, also when none was open.
void end(const std::string& reason = "completed");
bool is_active();
SessionPtr current();
/// Sets the current session's stop flag and notifies "stop_requested"; nothing without one.
void request_stop();

inline constexpr const char* kNoSessionRefusal =
    "Sin sesion de automatizacion activa. Llama primero a gui_session_start.";
inline constexpr const char* kStoppedRefusal = "Sesion detenida por el usuario.";

/// The outcome of check_and_step: admitted with the session that admitted it, or refused with
/// the text.
struct Step {
  bool admitted = false;
  std::optional<std::string> error;
  SessionPtr session;
};
/// Admits or refuses one gated action, under the unit's lock: no session, stopped, budget spent
/// ("Limite de {max_steps} acciones alcanzado."), else counts it and notifies "step".
Step check_and_step(const std::string& action_desc);

/// Event name and payload object. Called synchronously under the unit's lock: a listener must
/// not call start, end, request_stop or check_and_step. Exceptions are swallowed.
using Listener = std::function<void(const std::string& event, const Json& payload)>;
/// Listeners are never removed.
void add_listener(Listener listener);

/// The gate every gated tool passes first. Without a session: refusal
/// {"success": false, "error": no_session_text} and no step counted; refused by check_and_step:
/// {"success": false, "error": its text}; else the admitting session (one step used).
struct Gate {
  SessionPtr session;
  std::optional<Json> refusal;
};
Gate gate(const std::string& no_session_text, const std::string& action_desc);

/// Ends the session and forgets the listeners (tests only; the process never does this).
void reset_for_testing();

}  // namespace tavro_agent::tools::gui_session
