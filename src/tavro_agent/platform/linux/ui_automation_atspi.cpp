// The element model over AT-SPI2 (libatspi): every application's top-level windows are the
// desktop root's children (the application level folded away, so depths match Windows), roles
// are mapped to control type names, rectangles are screen extents.
//
// libatspi is not thread-safe and keeps process-wide state: every call runs under one lock.
// Each D-Bus call has a short limit, and libatspi reports some timeouts as empty values
// rather than errors, so a call that took about the limit counts as a failed read and its
// application is left alone for a while: a hung application never hangs a tool. The bus is
// looked for on each call, never at load, and a lost bus is reconnected on the next one.
#include <atspi/atspi.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/platform/accessibility_native.h"
#include "tavro_agent/platform/linux/ui_automation_dbus.h"
#include "tavro_agent/platform/linux/ui_automation_x11.h"

namespace tavro_agent::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCallLimitMs = 2000;
// A call that took this long met the limit (libatspi does not always say so).
constexpr auto kHungAfter = 1800ms;
// How long an application that did not answer is not asked again.
constexpr auto kHungFor = 10s;
// Children read of one element: a table of a million cells is not walked cell by cell.
constexpr int kMaxChildren = 1000;
constexpr auto kActivationWait = 1s;

std::recursive_mutex g_atspi;  // recursive: elements are released inside locked calls too

const char* kStale = "El elemento ya no existe: su ventana se cerro o cambio";
const char* kHung = "La aplicacion no responde a la accesibilidad";
const char* kLost =
    "se perdio la conexion con el bus de accesibilidad; hay que reiniciar el programa para "
    "volver a conectar";

std::string with_detail(const std::string& text, const std::string& detail) {
  return detail.empty() ? text : text + " (" + detail + ")";
}

class GErr {
 public:
  ~GErr() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  bool set() const { return e_ != nullptr; }
  std::string text() const { return e_ && e_->message ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Owners of what libatspi hands over, taken inside the timed call so that a call given up as
// hung leaks nothing.
struct ObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
struct Free {
  void operator()(void* p) const { g_free(p); }
};
struct HashUnref {
  void operator()(GHashTable* p) const {
    if (p) g_hash_table_unref(p);
  }
};
using StateSet = std::unique_ptr<AtspiStateSet, ObjectUnref>;
using Accessible = std::unique_ptr<AtspiAccessible, ObjectUnref>;
using Rect = std::unique_ptr<AtspiRect, Free>;
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

// The control type name of a role; top-level windows are windows whatever their toolkit
// calls them (a plain Qt widget shown as a window is a "filler").
std::string control_type_of(AtspiRole role, bool top_level) {
  switch (role) {
    case ATSPI_ROLE_POPUP_MENU:
      return "MenuControl";
    case ATSPI_ROLE_TOOL_TIP:
      return "ToolTipControl";
    default:
      break;
  }
  if (top_level) return "WindowControl";
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "ButtonControl";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return "EditControl";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER:
      return "WindowControl";
    case ATSPI_ROLE_CHECK_BOX:
      return "CheckBoxControl";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "RadioButtonControl";
    case ATSPI_ROLE_COMBO_BOX:
      return "ComboBoxControl";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "ListControl";
    case ATSPI_ROLE_LIST_ITEM:
      return "ListItemControl";
    case ATSPI_ROLE_MENU:
      return "MenuControl";
    case ATSPI_ROLE_MENU_BAR:
      return "MenuBarControl";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "MenuItemControl";
    case ATSPI_ROLE_PAGE_TAB:
      return "TabItemControl";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "TabControl";
    case ATSPI_ROLE_LINK:
      return "HyperlinkControl";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
      return "TextControl";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_DIRECTORY_PANE:
    case ATSPI_ROLE_DESKTOP_FRAME:
      return "PaneControl";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_DESKTOP_ICON:
      return "ImageControl";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_TERMINAL:
      return "DocumentControl";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "TreeControl";
    case ATSPI_ROLE_TREE_ITEM:
      return "TreeItemControl";
    case ATSPI_ROLE_TABLE:
      return "TableControl";
    case ATSPI_ROLE_TABLE_CELL:
      return "DataItemControl";
    case ATSPI_ROLE_TABLE_ROW:
      return "DataItemControl";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return "HeaderItemControl";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "ProgressBarControl";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_DIAL:
      return "SliderControl";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "SpinnerControl";
    case ATSPI_ROLE_SCROLL_BAR:
      return "ScrollBarControl";
    case ATSPI_ROLE_SEPARATOR:
      return "SeparatorControl";
    case ATSPI_ROLE_STATUS_BAR:
      return "StatusBarControl";
    case ATSPI_ROLE_TOOL_BAR:
      return "ToolBarControl";
    case ATSPI_ROLE_CALENDAR:
      return "CalendarControl";
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_LANDMARK:
      return "GroupControl";
    case ATSPI_ROLE_TITLE_BAR:
      return "TitleBarControl";
    default:
      return "CustomControl";
  }
}

// libatspi's connection, process-wide as libatspi itself is (every client shares it); used
// under g_atspi only. Once started it cannot start again in this process (libatspi 2.46 keeps
// disposed objects across atspi_exit()), so a lost bus is lost for good.
class Library {
 public:
  // Started and answering, or throws the unavailable text.
  static void ensure() {
    if (lost_) throw UiAutomationError(atspi_bus::unavailable_text(kLost));
    if (desktop_) {
      if (alive()) return;
      lose();
    }
    atspi_bus::check_accessibility_bus(kCallLimitMs);
    atspi_set_timeout(kCallLimitMs, 0);
    for (int attempt = 0; attempt < 2 && !desktop_; ++attempt) {
      // A shared session connection of an earlier bus may still be cached by libdbus; the
      // failed attempt lets it notice, the second one gets the current bus. A failed start
      // made no application objects yet, so it can be undone.
      atspi_bus::keep_process_on_session_bus_loss();
      int code = atspi_init();  // 1: started already (by another library of the process)
      DBusConnection* bus = code == 0 || code == 1 ? atspi_get_a11y_bus() : nullptr;
      if (!bus || !dbus_connection_get_is_connected(bus)) {
        if (code != 1) atspi_exit();
        continue;
      }
      bus_ = dbus_connection_ref(bus);
      desktop_ = atspi_get_desktop(0);
      if (!desktop_) lose();
    }
    if (!desktop_) {
      throw UiAutomationError(
          atspi_bus::unavailable_text("libatspi no pudo conectarse al bus de accesibilidad"));
    }
  }

  // After a call: a bus that went away makes every element stale and every later call fail.
  static void check_bus() {
    if (bus_ && !dbus_connection_get_is_connected(bus_)) lose();
  }

  static AtspiAccessible* desktop() { return desktop_; }
  static uint64_t generation() { return generation_; }

 private:
  static bool alive() {
    if (!dbus_connection_get_is_connected(bus_)) return false;
    DBusMessage* ping = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     "org.freedesktop.DBus.Peer", "Ping");
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus_, ping, kCallLimitMs, &err);
    dbus_message_unref(ping);
    dbus_error_free(&err);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
  }

  [[noreturn]] static void lose() {
    if (!lost_) base::logger("gui")->warn("Accessibility: the accessibility bus went away");
    lost_ = true;
    ++generation_;  // what the lost connection gave is stale from here on
    throw UiAutomationError(atspi_bus::unavailable_text(kLost));
  }

  static inline AtspiAccessible* desktop_ = nullptr;
  static inline DBusConnection* bus_ = nullptr;
  static inline uint64_t generation_ = 0;
  static inline bool lost_ = false;
};

// One client's state, shared with its elements: the desktop's accessibility switch it turned
// on, and the applications that did not answer lately.
class Session {
 public:
  // Switches the desktop's accessibility on at the first use after construction or after
  // ended(), then connects: throws the unavailable text.
  void ensure() {
    if (!switch_checked_) {
      switch_checked_ = true;
      auto on = atspi_bus::accessibility_switch(kCallLimitMs);
      if (on && !*on && atspi_bus::set_accessibility_switch(true, kCallLimitMs)) {
        switched_on_ = true;
        base::logger("gui")->info(
            "Desktop accessibility switched on for the automation session "
            "(org.a11y.Status.IsEnabled); applications started before keep their tree hidden");
      }
    }
    Library::ensure();
  }

  void ended() {
    switch_checked_ = false;
    if (!switched_on_) return;
    switched_on_ = false;
    if (atspi_bus::set_accessibility_switch(false, kCallLimitMs)) {
      base::logger("gui")->info("Desktop accessibility switched back off");
    } else {
      base::logger("gui")->warn("Desktop accessibility could not be switched back off");
    }
  }

  AtspiAccessible* desktop() const { return Library::desktop(); }
  uint64_t generation() const { return Library::generation(); }
  void check_bus() { Library::check_bus(); }

  // Throws when `app` did not answer lately.
  void check_responsive(const std::string& app) {
    auto it = hung_.find(app);
    if (it == hung_.end()) return;
    if (Clock::now() < it->second) throw UiAutomationError(kHung);
    hung_.erase(it);
  }
  bool responsive(const std::string& app) {
    try {
      check_responsive(app);
      return true;
    } catch (const UiAutomationError&) {
      return false;
    }
  }
  void mark_hung(const std::string& app) {
    hung_[app] = Clock::now() + kHungFor;
    base::logger("gui")->warn("Accessibility: application {} did not answer within {} ms", app,
                              kCallLimitMs);
  }

 private:
  bool switch_checked_ = false;
  bool switched_on_ = false;
  std::map<std::string, Clock::time_point> hung_;
};

enum class Kind { root, window, inner };

class AtspiElement final : public UiElement, public std::enable_shared_from_this<AtspiElement> {
 public:
  AtspiElement(std::shared_ptr<Session> session, AtspiAccessible* obj, Kind kind)
      : session_(std::move(session)), obj_(obj), kind_(kind), generation_(session_->generation()) {
    if (obj_ && obj_->parent.app && obj_->parent.app->bus_name) {
      app_ = obj_->parent.app->bus_name;
    }
  }
  ~AtspiElement() override {
    std::lock_guard lock(g_atspi);
    if (obj_) g_object_unref(obj_);
  }

  std::string name() override {
    std::lock_guard lock(g_atspi);
    if (kind_ == Kind::root) return "";
    GErr err;
    std::string n = call([&] { return take(atspi_accessible_get_name(obj_, err.out())); });
    if (err.set()) fail_read(err.text());
    if (n.empty() && gone()) throw UiAutomationError(kStale);
    return n;
  }

  std::string control_type() override {
    std::lock_guard lock(g_atspi);
    if (kind_ == Kind::root) return "PaneControl";
    return control_type_of(role(), kind_ == Kind::window);
  }

  std::string automation_id() override {
    std::lock_guard lock(g_atspi);
    if (kind_ == Kind::root) return "";
    GErr err;
    std::string id =
        call([&] { return take(atspi_accessible_get_accessible_id(obj_, err.out())); });
    if (err.set() && defunct()) throw UiAutomationError(with_detail(kStale, err.text()));
    return id;  // toolkits without the property answer an error: no id
  }

  std::string class_name() override {
    std::lock_guard lock(g_atspi);
    if (kind_ == Kind::root) return "";
    GErr err;
    Attributes attrs =
        call([&] { return Attributes(atspi_accessible_get_attributes(obj_, err.out())); });
    if (attrs) {
      auto* cls = static_cast<const char*>(g_hash_table_lookup(attrs.get(), "class"));
      if (cls && *cls) return cls;
    } else if (err.set() && defunct()) {
      throw UiAutomationError(with_detail(kStale, err.text()));
    }
    return take(atspi_role_get_name(role()));
  }

  std::optional<UiRect> rect() override {
    std::lock_guard lock(g_atspi);
    if (kind_ == Kind::root) return std::nullopt;
    GErr err;
    Rect r = call([&] {
      return Rect(atspi_component_get_extents(ATSPI_COMPONENT(obj_), ATSPI_COORD_TYPE_SCREEN,
                                              err.out()));
    });
    if (err.set()) {
      if (defunct()) throw UiAutomationError(with_detail(kStale, err.text()));
      return std::nullopt;  // no component: no rectangle
    }
    if (!r) return std::nullopt;
    std::optional<UiRect> out;
    if (r->width >= 0 && r->height >= 0) {
      out = UiRect{r->x, r->y, r->x + r->width, r->y + r->height};
    }
    return out;
  }

  bool enabled() override {
    std::lock_guard lock(g_atspi);
    if (kind_ == Kind::root) return true;
    StateSet set = call([&] { return StateSet(atspi_accessible_get_state_set(obj_)); });
    if (!set) return true;
    bool stale = atspi_state_set_contains(set.get(), ATSPI_STATE_DEFUNCT);
    bool none = atspi_state_set_is_empty(set.get());
    bool on = atspi_state_set_contains(set.get(), ATSPI_STATE_ENABLED) ||
              atspi_state_set_contains(set.get(), ATSPI_STATE_SENSITIVE);
    if (stale) throw UiAutomationError(kStale);
    return none || on;
  }

  std::vector<std::shared_ptr<UiElement>> children() override;

  std::shared_ptr<UiElement> parent() override;

  bool same_as(UiElement& other) override {
    std::lock_guard lock(g_atspi);
    auto* o = dynamic_cast<AtspiElement*>(&other);
    if (!o) return false;
    if (kind_ == Kind::root || o->kind_ == Kind::root) return kind_ == o->kind_;  // one desktop
    if (obj_ == o->obj_) return true;
    return !app_.empty() && app_ == o->app_ && obj_->parent.path && o->obj_->parent.path &&
           std::string(obj_->parent.path) == o->obj_->parent.path;
  }

  void set_focus() override;
  void activate_window() override;

  bool has_state(AtspiStateType state) {
    std::lock_guard lock(g_atspi);
    StateSet set = call([&] { return StateSet(atspi_accessible_get_state_set(obj_)); });
    return set && atspi_state_set_contains(set.get(), state);
  }

 private:
  // One libatspi call on this element: refused when the element belongs to an earlier
  // connection, its application is gone or did not answer lately; timed, since libatspi
  // reports some timeouts as empty values.
  template <class F>
  auto call(F&& f) -> decltype(f()) {
    if (generation_ != session_->generation()) throw UiAutomationError(kStale);
    if (!obj_->parent.app || !obj_->parent.app->bus) throw UiAutomationError(kStale);
    session_->check_responsive(app_);
    auto start = Clock::now();
    auto result = f();
    if (Clock::now() - start >= kHungAfter) {
      session_->mark_hung(app_);
      throw UiAutomationError(kHung);
    }
    session_->check_bus();
    return result;
  }

  AtspiRole role() {
    if (!role_) {
      GErr err;
      AtspiRole r = call([&] { return atspi_accessible_get_role(obj_, err.out()); });
      if (err.set()) fail_read(err.text());
      role_ = r;
    }
    return *role_;
  }

  // The application went away (libatspi drops it when its bus name goes).
  bool gone() const { return !obj_->parent.app || !obj_->parent.app->bus; }
  // The object no longer exists in its application.
  bool defunct() {
    if (gone()) return true;
    AtspiStateSet* set = atspi_accessible_get_state_set(obj_);
    bool d = !set || atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
    if (set) g_object_unref(set);
    return d;
  }
  [[noreturn]] void fail_read(const std::string& detail) {
    if (defunct()) throw UiAutomationError(with_detail(kStale, detail));
    throw UiAutomationError(with_detail("No se pudo leer el elemento de accesibilidad", detail));
  }

  std::shared_ptr<AtspiElement> window_of();

  friend class AtspiUiAutomation;
  std::shared_ptr<Session> session_;
  AtspiAccessible* obj_;  // owned reference; the desktop's for the root
  Kind kind_;
  uint64_t generation_;
  std::string app_;
  std::optional<AtspiRole> role_;
};

// Every application's top-level windows that are on screen (or minimised), skipping an
// application that does not answer.
std::vector<std::shared_ptr<AtspiElement>> top_windows(const std::shared_ptr<Session>& session_) {
  AtspiAccessible* desktop = session_->desktop();
  GErr err;
  int apps = atspi_accessible_get_child_count(desktop, err.out());
  session_->check_bus();
  std::vector<std::shared_ptr<AtspiElement>> out;
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    session_->check_bus();
    if (!app) continue;
    std::string bus_name =
        app->parent.app && app->parent.app->bus_name ? app->parent.app->bus_name : "";
    if (!app->parent.app || !app->parent.app->bus || !session_->responsive(bus_name)) {
      g_object_unref(app);
      continue;
    }
    auto start = Clock::now();
    int count = atspi_accessible_get_child_count(app, nullptr);
    if (Clock::now() - start >= kHungAfter) {
      session_->mark_hung(bus_name);
      g_object_unref(app);
      continue;
    }
    for (int j = 0; j < std::min(count, kMaxChildren); ++j) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
      if (!w) continue;
      auto element = std::make_shared<AtspiElement>(session_, w, Kind::window);
      try {
        if (element->has_state(ATSPI_STATE_VISIBLE) || element->has_state(ATSPI_STATE_SHOWING) ||
            element->has_state(ATSPI_STATE_ICONIFIED)) {
          out.push_back(std::move(element));
        }
      } catch (const UiAutomationError&) {
        break;  // the application stopped answering: its other windows too
      }
    }
    g_object_unref(app);
  }
  return out;
}

class AtspiUiAutomation final : public UiAutomation {
 public:
  AtspiUiAutomation() : session_(std::make_shared<Session>()) {}

  std::shared_ptr<UiElement> root() override {
    std::lock_guard lock(g_atspi);
    session_->ensure();
    return make_root();
  }

  std::vector<std::shared_ptr<UiElement>> top_level_windows() override {
    std::lock_guard lock(g_atspi);
    session_->ensure();
    auto windows = top_windows(session_);
    return {windows.begin(), windows.end()};
  }

  std::shared_ptr<UiElement> foreground_element() override {
    std::lock_guard lock(g_atspi);
    session_->ensure();
    for (auto& w : top_windows(session_)) {
      try {
        if (w->has_state(ATSPI_STATE_ACTIVE)) return w;
      } catch (const UiAutomationError&) {
        // a window that cannot say is not the foreground one
      }
    }
    return nullptr;
  }

  std::shared_ptr<UiElement> find_first_named(UiElement& under,
                                              const std::optional<std::string>& control_type,
                                              const std::string& name) override {
    std::lock_guard lock(g_atspi);
    session_->ensure();
    return find_below(under, control_type, name, 0);
  }

  void session_ended() override {
    std::lock_guard lock(g_atspi);
    try {
      session_->ended();
    } catch (const std::exception& e) {
      base::logger("gui")->warn("Accessibility: ending the session failed: {}", e.what());
    }
  }

  std::shared_ptr<AtspiElement> make_root() {
    return std::make_shared<AtspiElement>(session_, g_object_ref(session_->desktop()),
                                          Kind::root);
  }

 private:
  std::shared_ptr<UiElement> find_below(UiElement& under,
                                        const std::optional<std::string>& control_type,
                                        const std::string& name, int depth) {
    constexpr int kMaxDepth = 64;  // a cycle in a broken tree ends here
    if (depth >= kMaxDepth) return nullptr;
    std::vector<std::shared_ptr<UiElement>> kids;
    try {
      kids = under.children();
    } catch (const UiAutomationError&) {
      if (depth == 0) throw;
      return nullptr;  // a subtree that cannot be read is skipped, as the walks do
    }
    for (auto& kid : kids) {
      if (kid->name() == name && (!control_type || kid->control_type() == *control_type)) {
        return kid;
      }
      if (auto found = find_below(*kid, control_type, name, depth + 1)) return found;
    }
    return nullptr;
  }

  std::shared_ptr<Session> session_;
};

// The application object at the top of an application's tree (folded away here).
bool is_application(AtspiAccessible* a) {
  return a->parent.path && std::string(a->parent.path) == "/org/a11y/atspi/accessible/root";
}

std::vector<std::shared_ptr<UiElement>> AtspiElement::children() {
  std::lock_guard lock(g_atspi);
  if (kind_ == Kind::root) {
    if (generation_ != session_->generation()) throw UiAutomationError(kStale);
    auto windows = top_windows(session_);
    return {windows.begin(), windows.end()};
  }
  GErr err;
  int count = call([&] { return atspi_accessible_get_child_count(obj_, err.out()); });
  if (count < 0) fail_read(err.text());
  std::vector<std::shared_ptr<UiElement>> out;
  for (int i = 0; i < std::min(count, kMaxChildren); ++i) {
    Accessible c = call(
        [&] { return Accessible(atspi_accessible_get_child_at_index(obj_, i, nullptr)); });
    if (c) out.push_back(std::make_shared<AtspiElement>(session_, c.release(), Kind::inner));
  }
  return out;
}

std::shared_ptr<UiElement> AtspiElement::parent() {
  std::lock_guard lock(g_atspi);
  if (kind_ == Kind::root) return nullptr;
  if (generation_ != session_->generation()) throw UiAutomationError(kStale);
  auto root = [&] {
    return std::make_shared<AtspiElement>(session_, g_object_ref(session_->desktop()), Kind::root);
  };
  if (kind_ == Kind::window) return root();
  GErr err;
  Accessible p = call([&] { return Accessible(atspi_accessible_get_parent(obj_, err.out())); });
  if (!p) {
    if (err.set() || gone()) fail_read(err.text());
    return root();
  }
  if (is_application(p.get())) return root();
  auto element = std::make_shared<AtspiElement>(session_, p.release(), Kind::inner);
  Accessible grand = element->call(
      [&] { return Accessible(atspi_accessible_get_parent(element->obj_, nullptr)); });
  if (!grand || is_application(grand.get())) element->kind_ = Kind::window;
  return element;
}

std::shared_ptr<AtspiElement> AtspiElement::window_of() {
  std::shared_ptr<AtspiElement> at = shared_from_this();
  for (int depth = 0; at && at->kind_ == Kind::inner && depth < 64; ++depth) {
    at = std::static_pointer_cast<AtspiElement>(at->parent());
  }
  return at && at->kind_ == Kind::window ? at : nullptr;
}

void AtspiElement::set_focus() {
  std::lock_guard lock(g_atspi);
  if (kind_ == Kind::root) throw UiAutomationError("El escritorio no puede recibir el foco");
  // Keys go to the active window: its window first, as focusing an element does on Windows.
  activate_window();
  if (kind_ == Kind::window) return;
  GErr err;
  gboolean ok = call([&] { return atspi_component_grab_focus(ATSPI_COMPONENT(obj_), err.out()); });
  if (!ok) {
    if (defunct()) throw UiAutomationError(with_detail(kStale, err.text()));
    throw UiAutomationError(with_detail("El elemento no acepta el foco", err.text()));
  }
}

void AtspiElement::activate_window() {
  std::lock_guard lock(g_atspi);
  if (kind_ == Kind::root) throw UiAutomationError("El escritorio no es una ventana");
  std::shared_ptr<AtspiElement> window = window_of();
  if (!window) throw UiAutomationError(kStale);
  if (window.get() != this) return window->activate_window();
  if (has_state(ATSPI_STATE_ACTIVE)) return;
  GErr err;
  int pid = static_cast<int>(
      call([&] { return atspi_accessible_get_process_id(obj_, err.out()); }));
  std::string title = name();
  auto wait_active = [&] {
    for (auto until = Clock::now() + kActivationWait; Clock::now() < until;) {
      if (has_state(ATSPI_STATE_ACTIVE)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Toolkits do not activate a window through the accessibility interface (Qt refuses):
  // the display's own route, then the focus grab for a toolkit that does.
  bool asked = pid > 0 && atspi_x11::activate_window(pid, title, false);
  if (!asked) call([&] { return atspi_component_grab_focus(ATSPI_COMPONENT(obj_), nullptr); });
  if (wait_active()) return;
  // A window manager that refused the request: the focus given directly.
  if (asked && atspi_x11::activate_window(pid, title, true) && wait_active()) return;
  throw UiAutomationError("No se pudo activar la ventana \"" + title + "\"");
}
}  // namespace

std::shared_ptr<UiAutomation> make_native_ui_automation() {
  return std::make_shared<AtspiUiAutomation>();
}

}  // namespace tavro_agent::platform
