// The element tools: search, click, typing, tree, window focus, the active window; and the
// group's rows (the numbered marks' tools are in ui_marks.cpp).
#include "tavro_agent/tools/ui_auto.h"

#include <algorithm>
#include <mutex>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/tools/ui_auto_internal.h"

namespace tavro_agent::tools::ui_auto {
namespace detail {

// Windows and Linux both use the element model, macOS the AX interfaces, and any other OS gets
// Backend::none, which on_platform turns into the kUnsupported failure.
Backend backend() {
  switch (base::current_os()) {
    case base::Os::Windows:
    case base::Os::Linux:
      return Backend::model;
    case base::Os::MacOS:
      return Backend::mac;
    default:
      return Backend::none;
  }
}

// The desktop clock from gui is the one poll, wait_seconds and the click's input actions all wait
// on.
base::Clock& clock() { return gui::desktop_clock(); }

// Pauses only on the desktop clock, with a fresh cancellation token, so nothing can cut the pause
// short.
void wait_seconds(double seconds) {
  using namespace std::chrono;
  // Written as !(seconds > 0) so that zero, negative values and NaN all return without sleeping.
  if (!(seconds > 0)) return;
  clock().sleep_for(duration_cast<milliseconds>(duration<double>(seconds)),
                    base::CancellationToken());
}

// Chooses the branch by backend(); callers write one lambda per interface and get a tool result in
// each case.
Json on_platform(const std::function<Json(UiAutomation&)>& on_model,
                 const std::function<Json(MacAccessibility&)>& on_mac) {
  switch (backend()) {
    case Backend::model: {
      std::shared_ptr<UiAutomation> ua;
      try {
        // Getting the client also notes it for the session's end; when there is no accessibility
        // it throws, and the tool returns that message as its failure.
        ua = model::client();
      } catch (const platform::UiAutomationError& e) {
        return failure(e.what());
      }
      return on_model(*ua);
    }
    case Backend::mac:
      return on_mac(*platform::mac_accessibility());
    case Backend::none:
      break;
  }
  return failure(kUnsupported);
}

namespace {

// Spanish failure texts returned to the model; kTreeLimit caps how many elements ui_get_tree
// returns.
constexpr const char* kNotFound = "Elemento no encontrado";
constexpr const char* kRoleOrName = "Pasa al menos role o name";
constexpr const char* kAppNotFound = "App no encontrada";
constexpr int kTreeLimit = 200;

// Copies every member of `members` over `head`, so a key present in both ends with the members'
// value.
Json with_members(Json head, const Json& members) {
  for (const auto& [k, v] : members.items()) head[k] = v;
  return head;
}

Json succeeded() {
  Json j = Json::object();
  j["success"] = true;
  return j;
}

Json ui_find_element(std::optional<std::string> role, std::optional<std::string> name,
                     std::optional<std::string> app, bool substring, double timeout) {
  // The gate comes first on every tool: it yields the refusal when there is no session, and the
  // text passed here describes the action.
  auto g = gui_session::gate(kNoSession,
                             "ui_find role=" + or_absent(role) + " name=" + quoted_or_absent(name));
  if (g.refusal) return *g.refusal;
  // An empty string counts as absent here, so role "" and name "" together are refused before any
  // search.
  if (!given(role) && !given(name)) return failure(kRoleOrName);
  return on_platform(
      [&](UiAutomation& ua) {
        auto e = model::find(ua, role, name, app, substring, timeout);
        if (!e) return failure(kNotFound);
        return with_members(succeeded(), model::describe(*e));
      },
      [&](MacAccessibility& ax) {
        auto e = mac::find(ax, role, name, app, substring, timeout);
        if (!e) return failure(kNotFound);
        return with_members(succeeded(), mac::describe(ax, *e));
      });
}

// The model branch clicks at the element's centre through the input device; the mac branch uses
// the AX press action instead.
Json ui_click_element(std::optional<std::string> role, std::optional<std::string> name,
                      std::optional<std::string> app, bool substring, double timeout,
                      bool double_click) {
  auto g = gui_session::gate(
      kNoSession, "ui_click role=" + or_absent(role) + " name=" + quoted_or_absent(name));
  if (g.refusal) return *g.refusal;
  if (!given(role) && !given(name)) return failure(kRoleOrName);
  return on_platform(
      [&](UiAutomation& ua) {
        auto e = model::find(ua, role, name, app, substring, timeout);
        if (!e) return failure(kNotFound);
        // Described before the click, which may close the element's window.
        Json members = model::describe(*e);
        try {
          // double_click selects 2 clicks; the 0.1 s wait after clicking gives the interface time
          // to react.
          model::click(*e, double_click ? 2 : 1, 0.1);
        } catch (const std::exception& ex) {
          // The failure still carries the element's description, taken before the click.
          return with_members(failure(ex.what()), members);
        }
        return with_members(succeeded(), members);
      },
      [&](MacAccessibility& ax) {
        auto e = mac::find(ax, role, name, app, substring, timeout);
        if (!e) return failure(kNotFound);
        Json members = mac::describe(ax, *e);
        if (!ax.press(*e)) return with_members(failure("No se pudo pulsar el elemento"), members);
        return with_members(succeeded(), members);
      });
}

// The session log gets only the text's length, never the text itself.
Json ui_type_in_element(std::string text, std::optional<std::string> role,
                        std::optional<std::string> name, std::optional<std::string> app,
                        bool substring, double timeout) {
  const size_t typed = base::char_count(text);
  auto g = gui_session::gate(kNoSession, "ui_type len=" + std::to_string(typed) + " role=" +
                                             or_absent(role) + " name=" + quoted_or_absent(name));
  if (g.refusal) return *g.refusal;
  // Checked after the gate and before any search, so text that holds a password word is never
  // typed.
  if (has_password_word(text)) return failure(kPasswordText);
  if (!given(role) && !given(name)) return failure(kRoleOrName);
  return on_platform(
      [&](UiAutomation& ua) {
        auto e = model::find(ua, role, name, app, substring, timeout);
        if (!e) return failure(kNotFound);
        Json members = model::describe(*e);
        // The outer try turns any failure while focusing or typing into the tool's failure; unlike
        // ui_click_element, that failure has no element members.
        try {
          try {
            e->set_focus();
          } catch (const platform::UiAutomationError&) {
            // When focus cannot be set, one click with a 0.05 s wait puts the caret in the field
            // instead.
            model::click(*e, 1, 0.05);
          }
          // Keystrokes: they go after what the field holds.
          gui::type_for_session(*g.session, text, 0.005);
        } catch (const std::exception& ex) {
          return failure(ex.what());
        }
        Json r = succeeded();
        r["typed"] = typed;
        return with_members(std::move(r), members);
      },
      [&](MacAccessibility& ax) {
        auto e = mac::find(ax, role, name, app, substring, timeout);
        if (!e) return failure(kNotFound);
        Json members = mac::describe(ax, *e);
        // The value is replaced, not added to.
        Json r =
            ax.set_value(*e, text) ? succeeded() : failure("No se pudo escribir en el elemento");
        // "typed" is reported even when set_value failed.
        r["typed"] = typed;
        return with_members(std::move(r), members);
      });
}

// Lists the named elements of a window, to at most kTreeLimit entries, for the model to choose
// from.
Json ui_get_tree(std::optional<std::string> app, int max_depth) {
  auto g = gui_session::gate(kNoSession, "ui_get_tree app=" + or_absent(app));
  if (g.refusal) return *g.refusal;
  // Depth is held to 2..12: a max_depth of 20 walks 12 levels and a max_depth of 0 walks 2.
  const int depth = std::clamp(max_depth, 2, 12);
  auto done = [](Json elements) {
    Json r = succeeded();
    r["count"] = elements.size();
    r["elements"] = std::move(elements);
    return r;
  };
  return on_platform(
      [&](UiAutomation& ua) {
        Json elements = Json::array();
        try {
          model::walk(model::app_or_active_root(ua, app), depth,
                      [&](const std::shared_ptr<UiElement>& e, int) {
                        Json d = model::describe(*e);
                        // describe always sets role and name as strings, which makes these typed
                        // reads valid.
                        const std::string& type = d["role"].get_ref<const std::string&>();
                        // Elements with a blank name are left out, except windows and panes, which
                        // stay so the structure shows; a skipped element's children are still
                        // walked.
                        if (base::trim(d["name"].get<std::string>()).empty() &&
                            type != "WindowControl" && type != "PaneControl") {
                          return true;
                        }
                        elements.push_back(std::move(d));
                        // Returning false once 200 elements are kept ends the whole walk.
                        return elements.size() < kTreeLimit;
                      });
        } catch (const std::exception& ex) {
          return failure(ex.what());
        }
        return done(std::move(elements));
      },
      [&](MacAccessibility& ax) {
        // On macOS the tree starts at the application element of the named app, or of the active
        // one; there is no window or desktop fallback.
        std::optional<int> pid = mac::app_pid(ax, app);
        if (!pid) return failure(kAppNotFound);
        Json elements = Json::array();
        try {
          mac::walk(ax, ax.application_element(*pid), depth,
                    [&](const std::shared_ptr<AxElement>& e, int) {
                      Json d = mac::describe(ax, *e);
                      // Unlike the model branch, the name is not trimmed, so a name of only spaces
                      // is kept.
                      if (d["name"].get<std::string>().empty()) return true;
                      elements.push_back(std::move(d));
                      return elements.size() < kTreeLimit;
                    });
        } catch (const std::exception& ex) {
          return failure(ex.what());
        }
        return done(std::move(elements));
      });
}

Json ui_focus_window(std::string name, double timeout) {
  auto g = gui_session::gate(kNoSession, "ui_focus_window " + name);
  if (g.refusal) return *g.refusal;
  return on_platform(
      [&](UiAutomation& ua) {
        // Each round takes the first top-level window whose title contains `name`. A failed
        // activation is returned as a failure inside the optional, which ends the polling as well.
        std::optional<Json> r = poll<std::optional<Json>>(timeout, [&]() -> std::optional<Json> {
          for (const auto& w : ua.top_level_windows()) {
            std::string title = w->name();
            if (!contains_ci(title, name)) continue;
            try {
              w->activate_window();
            } catch (const platform::UiAutomationError& ex) {
              return failure(ex.what());
            }
            Json ok = succeeded();
            ok["title"] = title;
            return ok;
          }
          return std::nullopt;
        });
        // An empty optional here means no window matched before the timeout ran out.
        return r ? *r : failure("Ventana no encontrada");
      },
      [&](MacAccessibility& ax) {
        // Applications are not waited for: one look at the running ones.
        for (const auto& a : ax.running_applications()) {
          if (!contains_ci(a.name, name)) continue;
          if (!ax.activate(a.pid)) return failure("No se pudo activar la app " + a.name);
          Json ok = succeeded();
          ok["title"] = a.name;
          return ok;
        }
        return failure(kAppNotFound);
      });
}

Json ui_get_active_window() {
  auto g = gui_session::gate(kNoSession, "ui_get_active_window");
  if (g.refusal) return *g.refusal;
  return on_platform(
      [&](UiAutomation& ua) {
        // The active window's description is cut down to title, role, class_name and rect.
        auto w = model::active_window(ua);
        if (!w) return failure("No se pudo detectar la ventana activa");
        Json d = model::describe(*w);
        Json r = succeeded();
        r["title"] = d["name"];
        r["role"] = d["role"];
        r["class_name"] = d["class_name"];
        r["rect"] = d["rect"];
        return r;
      },
      [&](MacAccessibility& ax) {
        // On macOS the first running application marked active is reported, with its name and pid.
        for (const auto& a : ax.running_applications()) {
          if (!a.active) continue;
          Json r = succeeded();
          r["title"] = a.name;
          r["pid"] = a.pid;
          return r;
        }
        return failure("No hay app activa");
      });
}

// Each parameter list names the function's arguments in order, so "double" feeds double_click.
// ui_type_in_element defaults role to "Edit", so it searches edit fields unless told otherwise.
std::vector<ToolRow> rows() {
  return {
      tool_row("ui_get_tree", false, "Listar elementos UI de la app activa o indicada",
               &ui_get_tree, {optional("app"), optional("max_depth", 6)}),
      tool_row("ui_find_element", false, "Localizar elemento UI por rol/nombre", &ui_find_element,
               {optional("role"), optional("name"), optional("app"), optional("substring", true),
                optional("timeout", 3.0)}),
      tool_row("ui_click_element", false, "Click sobre elemento UI por rol/nombre",
               &ui_click_element,
               {optional("role"), optional("name"), optional("app"), optional("substring", true),
                optional("timeout", 3.0), optional("double", false)}),
      tool_row("ui_type_in_element", false, "Escribir en un campo editable por rol/nombre",
               &ui_type_in_element,
               {required("text"), optional("role", "Edit"), optional("name"), optional("app"),
                optional("substring", true), optional("timeout", 3.0)}),
      tool_row("ui_focus_window", false, "Traer ventana al frente por nombre", &ui_focus_window,
               {required("name"), optional("timeout", 3.0)}),
      tool_row("ui_get_active_window", false, "Ver que ventana tiene el foco ahora",
               &ui_get_active_window, {}),
      tool_row("ui_annotate_screen", false, "Capturar pantalla con cajas numeradas (Set-of-Mark)",
               &ui_annotate_screen, {optional("app"), optional("max_depth", 8)}),
      tool_row("ui_click_by_id", false, "Click sobre el elemento numerado en la ultima anotacion",
               &ui_click_by_id, {required("element_id"), optional("double", false)}),
      tool_row("ui_type_by_id", false,
               "Escribir texto en el elemento numerado en la ultima anotacion", &ui_type_by_id,
               {required("element_id"), required("text")}),
  };
}

void add_listener() {
  gui_session::add_listener([](const std::string& event, const Json&) {
    // Only the "ended" event matters: the client noted since the session began is told that the
    // session ended.
    if (event == "ended") model::session_ended();
  });
}

}  // namespace
}  // namespace detail

void install_session_listener() {
  static std::once_flag once;
  // The once_flag makes both the group's loading and the first model::client() call register the
  // listener a single time per process.
  std::call_once(once, detail::add_listener);
}

// Skips the once_flag on purpose, so a test can register the listener again after the session's
// listeners were forgotten.
void reinstall_session_listener_for_testing() { detail::add_listener(); }

ToolGroup ui_auto_group() {
  ToolGroup g;
  g.name = "ui_auto";
  g.desktop = true;
  // load runs the desktop requirement and registers the listener before handing out the runnable
  // rows.
  g.load = [](base::Os) {
    // What the screen tools need; accessibility itself is checked per call.
    gui::require_desktop();
    install_session_listener();
    return detail::rows();
  };
  // The declared list is built from the same rows without loading them, so names, flags and
  // descriptions are known before load runs.
  for (const auto& r : detail::rows()) {
    g.declared.push_back(ToolInfo{r.name, r.requires_confirmation, r.description});
  }
  return g;
}

}  // namespace tavro_agent::tools::ui_auto
