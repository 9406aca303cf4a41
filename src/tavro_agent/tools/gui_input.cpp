// The pointer and keyboard tools, the wait, the application launcher and the password prompt.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_internal.h"
#include "tavro_agent/tools/gui_log.h"
#include "tavro_agent/tools/gui_shell_open.h"

namespace tavro_agent::tools::gui {

using base::Json;
using platform::Point;

namespace {

// The refusal text that gate returns only when no session is current.
constexpr const char* kNoSession = "Sin sesion activa.";

// set_password_prompt replaces g_prompt under this lock; gui_request_password copies it under the
// lock and calls the copy unlocked, so a prompt waiting on the user holds no lock.
std::mutex g_prompt_mu;
PasswordPrompt g_prompt;

// The opener installed by ScopedShellOpenForTesting. Null means shell_open falls back to
// system_shell_open(). Atomic because tools read it from any thread.
std::atomic<ShellOpen*> g_shell_open{nullptr};

// A value as the model gave it, for a description: text bare, anything else as JSON.
std::string as_given(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Example: (10, 20) gives "10,20", used in action descriptions and target labels.
std::string coords(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

}  // namespace

void set_password_prompt(PasswordPrompt prompt) {
  std::lock_guard lock(g_prompt_mu);
  g_prompt = std::move(prompt);
}

ShellOpen& shell_open() {
  ShellOpen* s = g_shell_open.load();
  return s ? *s : system_shell_open();
}
// Keeps the opener it replaced and restores it on destruction, so nested scopes unwind in reverse
// order.
ScopedShellOpenForTesting::ScopedShellOpenForTesting(ShellOpen& opener)
    : previous_(g_shell_open.exchange(&opener)) {}
ScopedShellOpenForTesting::~ScopedShellOpenForTesting() { g_shell_open.store(previous_); }

// The text is decoded lossily first, so invalid UTF-8 bytes do not stop typing. On Windows each
// code point is typed by its own call, with the stop check before every one; elsewhere the check
// goes to type_text_each as a callback run between characters. A stop leaves the characters
// already typed in place.
void type_for_session(const gui_session::GuiSession& session, const std::string& text,
                      double interval) {
  std::u32string chars = base::to_u32(base::decode_utf8_lossy(text));
  auto check_stop = [&session] {
    if (session.stop_requested()) throw StoppedError();
  };
  if (base::is_win()) {
    for (char32_t cp : chars) {
      check_stop();
      std::string one;
      base::append_utf8(one, cp);
      util::type_unicode(one, interval);
    }
    return;
  }
  // The device lives only for this call; an Input serves one thread.
  detail::Input in;
  in.actions.type_text_each(base::to_utf8(chars), interval, check_stop);
}

namespace detail {

// The gate counts the step first, so the record and the target image carry this action's step
// number. The record is written before the click, so a click that throws still appears in the log.
// Errors from parsing the button or from the device become failure results. The cursor position
// read back afterwards shows where the pointer actually ended.
Json gui_click(int x, int y, std::string button, bool double_click) {
  gui_session::Gate g = gui_session::gate(kNoSession, "click " + coords(x, y));
  if (g.refusal) return *g.refusal;
  Point screen = map_point(g.session.get(), x, y);
  action_log::write_record(*g.session, "click",
                           {{"image_coords", pair(x, y)},
                            {"screen_coords", pair(screen)},
                            {"button", button},
                            {"double", double_click}});
  action_log::mark_target(*g.session, x, y, "click " + coords(x, y));
  Point after;
  try {
    platform::MouseButton b = platform::parse_button(button);
    Input in;
    in.actions.click(screen, b, double_click ? 2 : 1);
    after = in.actions.position();
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  Json out = Json::object();
  out["success"] = true;
  out["image_coords"] = pair(x, y);
  out["screen_coords"] = pair(screen);
  out["actual_cursor_after"] = pair(after);
  out["button"] = button;
  out["double"] = double_click;
  return out;
}

// Errors from the input device are not caught here and reach the caller.
Json gui_move(int x, int y, double duration) {
  gui_session::Gate g = gui_session::gate(kNoSession, "move " + coords(x, y));
  if (g.refusal) return *g.refusal;
  Point screen = map_point(g.session.get(), x, y);
  action_log::write_record(*g.session, "move",
                           {{"image_coords", pair(x, y)}, {"screen_coords", pair(screen)}});
  action_log::mark_target(*g.session, x, y, "move " + coords(x, y));
  Input in;
  in.actions.move_to(screen, duration);
  Point after = in.actions.position();
  return {{"success", true},
          {"image_coords", pair(x, y)},
          {"screen_coords", pair(screen)},
          {"actual_cursor_after", pair(after)}};
}

// Both endpoints map through the same capture, and only the start point is marked on the target
// image. The pointer first moves to `from` with no duration, then drags with the left button over
// `duration`.
Json gui_drag(int x1, int y1, int x2, int y2, double duration) {
  gui_session::Gate g =
      gui_session::gate(kNoSession, "drag " + coords(x1, y1) + "->" + coords(x2, y2));
  if (g.refusal) return *g.refusal;
  Point from = map_point(g.session.get(), x1, y1);
  Point to = map_point(g.session.get(), x2, y2);
  action_log::write_record(*g.session, "drag",
                           {{"from_image", pair(x1, y1)},
                            {"to_image", pair(x2, y2)},
                            {"from_screen", pair(from)},
                            {"to_screen", pair(to)}});
  action_log::mark_target(*g.session, x1, y1, "drag from " + coords(x1, y1));
  Input in;
  in.actions.move_to(from);
  in.actions.drag_to(to, duration, platform::MouseButton::left);
  return {{"success", true}, {"from_screen", pair(from)}, {"to_screen", pair(to)}};
}

// The gate runs before the password check, so refused text still uses a step. The check matches
// "password" or "contrasena" anywhere in the lowercased text, e.g. "MyPassword1" is refused. Only
// the first 80 characters reach the log record, and a StoppedError from typing reaches the caller.
Json gui_type(std::string text, double interval) {
  size_t n = base::char_count(text);
  gui_session::Gate g = gui_session::gate(kNoSession, "type " + std::to_string(n) + " chars");
  if (g.refusal) return *g.refusal;
  std::string lower = base::to_lower(text);
  if (lower.find("password") != std::string::npos ||
      lower.find("contrasena") != std::string::npos) {
    return failure("Texto sospechoso de contener una password. Usa gui_request_password.");
  }
  action_log::write_record(*g.session, "type",
                           {{"text_preview", base::head_chars(text, 80)}, {"length", n}});
  type_for_session(*g.session, text, interval);
  return {{"success", true}, {"typed", n}};
}

// Splits on '+', trims and lowercases each piece, and drops empty ones, e.g. "Ctrl + Shift + T"
// gives ["ctrl","shift","t"], which chord presses together; a single piece goes to press_key.
// "win" and "super" become "command" on macOS and "winleft" elsewhere. The record is written
// before the empty check, so "+" alone is logged, then refused after using a step.
Json gui_press(std::string keys) {
  gui_session::Gate g = gui_session::gate(kNoSession, "press " + keys);
  if (g.refusal) return *g.refusal;
  std::vector<std::string> pieces;
  size_t start = 0;
  // `<=` lets the last piece after the final '+' (or the whole string without one) be read; start
  // passes size() only after that piece.
  while (start <= keys.size()) {
    size_t plus = keys.find('+', start);
    if (plus == std::string::npos) plus = keys.size();
    std::string piece =
        base::to_lower(base::trim(std::string_view(keys).substr(start, plus - start)));
    start = plus + 1;
    if (piece.empty()) continue;
    if (base::is_mac() &&
        (piece == "cmd" || piece == "command" || piece == "win" || piece == "super")) {
      piece = "command";
    } else if (!base::is_mac() && (piece == "win" || piece == "super")) {
      piece = "winleft";
    }
    pieces.push_back(piece);
  }
  action_log::write_record(*g.session, "press", {{"keys", keys}});
  if (pieces.empty()) return failure("keys vacio");
  try {
    Input in;
    if (pieces.size() == 1)
      in.actions.press_key(pieces.front());
    else
      in.actions.chord(pieces);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  return {{"success", true}, {"keys", keys}};
}

// Any direction other than the string "up" scrolls down with negative notches, including
// non-string values. The amount goes through to_whole_number, and both values are echoed as given.
Json gui_scroll(Json direction, Json amount) {
  gui_session::Gate g =
      gui_session::gate(kNoSession, "scroll " + as_given(direction) + " " + as_given(amount));
  if (g.refusal) return *g.refusal;
  int notches = static_cast<int>(base::to_whole_number(amount, "amount"));
  bool up = direction.is_string() && direction.get<std::string>() == "up";
  Input in;
  in.actions.scroll(up ? notches : -notches);
  return {{"success", true}, {"direction", direction}, {"amount", amount}};
}

Json gui_wait(Json seconds) {
  gui_session::Gate g = gui_session::gate(kNoSession, "wait " + as_given(seconds) + "s");
  if (g.refusal) return *g.refusal;
  // Example: 30 waits 15 s and 0 waits 0.1 s. sleep_for returns true when the session's stopped
  // token fires during the wait.
  double s = std::clamp(base::to_real_number(seconds, "seconds"), 0.1, 15.0);
  // A stop from the window ends the wait, as it ends typing between characters.
  if (clock().sleep_for(std::chrono::milliseconds(std::llround(s * 1000)), g.session->stopped()))
    return failure(gui_session::kStoppedRefusal);
  return {{"success", true}, {"waited", s}};
}

// On Windows it waits 1.2 s after opening and fails only when the launched process has already
// exited with a nonzero code. A null handle or a process still running counts as launched.
Json gui_open_app(std::string name) {
  gui_session::Gate g = gui_session::gate(kNoSession, "open_app " + name);
  if (g.refusal) return *g.refusal;
  std::string app = base::trim(name);
  if (app.empty()) return failure("name vacio");
  if (base::is_win()) {
    std::unique_ptr<LaunchedApp> launched;
    try {
      launched = shell_open().open(app);
    } catch (const std::exception& e) {
      return failure(e.what());
    }
    sleep_seconds(1.2);
    if (std::optional<int> code = launched ? launched->exit_code() : std::nullopt;
        code && *code != 0) {
      return failure(app + " termino con el codigo " + std::to_string(*code));
    }
    return {{"success", true}, {"launched", app}};
  }
  if (base::is_mac()) {
    // The time spent in `open` is subtracted from the 1.2 s pause, e.g. a launcher returning after
    // 0.3 s is followed by a 0.9 s sleep.
    auto begun = std::chrono::steady_clock::now();
    util::CommandResult r = util::launch_cmd({"open", "-a", app}, 1.2);
    // kNotFoundExit means the open command itself could not be run.
    if (r.code == util::kNotFoundExit) return failure(r.err.empty() ? "open no encontrado" : r.err);
    // A launcher that already failed says why; one still running at 1.2 s has launched.
    if (r.code != 0 && r.code != util::kTimeoutExit) {
      std::string why = base::trim(r.err.empty() ? r.out : r.err);
      return failure(why.empty() ? "open termino con el codigo " + std::to_string(r.code) : why);
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    sleep_seconds(1.2 - spent);
    return {{"success", true}, {"launched", app}};
  }
  return failure("plataforma no soportada");
}

// None from the prompt means cancelled, and "" is refused as empty; both refusals come after a
// step is counted. The result carries only the character count. The buffer is overwritten with
// zeros after typing and before rethrowing any exception. Windows types at 0.02 s per character,
// elsewhere 0.04 s.
Json gui_request_password(std::string field_description) {
  gui_session::Gate g =
      gui_session::gate(kNoSession, "request_password (" + field_description + ")");
  if (g.refusal) return *g.refusal;
  PasswordPrompt prompt;
  {
    std::lock_guard lock(g_prompt_mu);
    prompt = g_prompt;
  }
  if (!prompt) return failure("Dialogo de password no disponible");
  std::optional<std::string> password = prompt(field_description);
  if (!password) return failure("Usuario cancelo introduccion de password");
  if (password->empty()) return failure("Password vacia");
  size_t n = base::char_count(*password);
  try {
    type_for_session(*g.session, *password, base::is_win() ? 0.02 : 0.04);
  } catch (...) {
    std::fill(password->begin(), password->end(), '\0');
    throw;
  }
  std::fill(password->begin(), password->end(), '\0');
  return {
      {"success", true}, {"chars_typed", n}, {"note", "password introducida sin exponerla al LLM"}};
}

}  // namespace detail
}  // namespace tavro_agent::tools::gui
