// Walks and searches over the element model and over the macOS AX interfaces.
#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/tools/ui_auto.h"
#include "tavro_agent/tools/ui_auto_internal.h"

namespace tavro_agent::tools::ui_auto::detail {

// An empty string counts as absent, which is why role "" or app "" restricts nothing.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Both sides are lower-cased before the search. An empty needle is found in any text, so it
// matches everything.
bool contains_ci(std::string_view haystack, std::string_view needle) {
  return base::to_lower(haystack).find(base::to_lower(needle)) != std::string::npos;
}

std::string or_absent(const std::optional<std::string>& v) { return v ? *v : kAbsent; }

// For example, name "OK" gives 'OK' and no name gives kAbsent. An empty name gives '', while
// or_absent gives "" for it.
std::string quoted_or_absent(const std::optional<std::string>& v) {
  return v ? "'" + *v + "'" : kAbsent;
}

// Substring test on the lower-cased text, so "MiPassword1" also matches.
bool has_password_word(std::string_view text) {
  std::string lower = base::to_lower(text);
  return lower.find("password") != std::string::npos ||
         lower.find("contrasena") != std::string::npos;
}

namespace model {
namespace {

// The client used since the session began, told when the session ends.
std::mutex g_client_mu;
// Written by every client() call and cleared by session_ended, both under g_client_mu.
std::shared_ptr<UiAutomation> g_used_client;

// Maps the role names offered to the model onto the element model's control types. "Edit" and
// "TextBox" both map to EditControl.
const std::array<std::pair<std::string_view, std::string_view>, 18> kRoleTypes{{
    {"Button", "ButtonControl"},
    {"MenuItem", "MenuItemControl"},
    {"Menu", "MenuControl"},
    {"Edit", "EditControl"},
    {"TextBox", "EditControl"},
    {"ComboBox", "ComboBoxControl"},
    {"List", "ListControl"},
    {"ListItem", "ListItemControl"},
    {"TreeItem", "TreeItemControl"},
    {"Tab", "TabItemControl"},
    {"Link", "HyperlinkControl"},
    {"CheckBox", "CheckBoxControl"},
    {"RadioButton", "RadioButtonControl"},
    {"Pane", "PaneControl"},
    {"Document", "DocumentControl"},
    {"Window", "WindowControl"},
    {"Text", "TextControl"},
    {"Image", "ImageControl"},
}};

// Case-sensitive, as the model is told; anything else restricts nothing.
std::optional<std::string> mapped_type(const std::optional<std::string>& role) {
  // An absent or unlisted role (a lower-case "button", say) gives no type, and the search then
  // accepts any control type.
  if (!role) return std::nullopt;
  for (const auto& [r, t] : kRoleTypes) {
    if (r == *role) return std::string(t);
  }
  return std::nullopt;
}

bool is_window_or_pane(const std::string& type) {
  return type == "WindowControl" || type == "PaneControl";
}

// Pre-order: the visitor sees the element before its children, and a false from it is passed up so
// that every caller stops. With max_depth 2 the walk visits the root (0), its children (1) and its
// grandchildren (2), and reads no further.
bool walk_from(const std::shared_ptr<UiElement>& e, int depth, int max_depth,
               const Visitor<UiElement>& visit) {
  if (!visit(e, depth)) return false;
  if (depth >= max_depth) return true;
  std::vector<std::shared_ptr<UiElement>> children;
  try {
    children = e->children();
  } catch (const platform::UiAutomationError&) {
    // A failure to read the children skips only this subtree; returning true lets the walk go on
    // with the siblings.
    return true;
  }
  for (const auto& c : children) {
    if (!walk_from(c, depth + 1, max_depth, visit)) return false;
  }
  return true;
}

// Floor of the midpoint, summed in long long so two large ints cannot overflow. For example (10,
// 21) gives 15 and (-3, 0) gives -2.
int floor_half(int a, int b) {
  long long s = static_cast<long long>(a) + b;
  return static_cast<int>(s >= 0 ? s / 2 : -((-s + 1) / 2));
}

// Every entry ends in "Control"; collect relies on that when it cuts the suffix off to make the
// mark's role.
const std::set<std::string, std::less<>> kInteractiveTypes{
    "EditControl",        "MenuControl",      "ButtonControl",      "TabItemControl",
    "CheckBoxControl",    "ComboBoxControl",  "ListItemControl",    "MenuItemControl",
    "TreeItemControl",    "HyperlinkControl", "RadioButtonControl", "SplitButtonControl",
    "ToggleButtonControl"};

constexpr int kCollectLimit = 120;
// The collection deadline is the larger of budget and floor, so 8 s as set here.
constexpr double kCollectBudget = 8.0;
constexpr double kCollectBudgetFloor = 2.0;
// Elements smaller than 4 px on either side get no mark.
constexpr int kMinSide = 4;
constexpr size_t kNameChars = 80;

}  // namespace

// The listener is installed before the client is noted, so a session ending later always reaches
// the client. If ui_automation() throws, nothing is noted.
std::shared_ptr<UiAutomation> client() {
  std::shared_ptr<UiAutomation> c = platform::ui_automation();
  install_session_listener();
  std::lock_guard lock(g_client_mu);
  g_used_client = c;
  return c;
}

// Called by the session listener on "ended" (under the session's lock: it only tells the
// client, which touches nothing of the session).
void session_ended() {
  std::shared_ptr<UiAutomation> c;
  {
    std::lock_guard lock(g_client_mu);
    // The client is taken out under the lock but told outside it, so a client() call at the same
    // time waits only for the swap.
    c = std::exchange(g_used_client, nullptr);
  }
  if (!c) return;
  try {
    c->session_ended();
  } catch (...) {
    // The interface promises not to throw; a session's end must not fail either way.
  }
}

void walk(const std::shared_ptr<UiElement>& root, int max_depth, const Visitor<UiElement>& visit) {
  if (root) walk_from(root, 0, max_depth, visit);
}

// Produces the keys name, role (the control type), automation_id, class_name, rect as [left, top,
// right, bottom] or null, and enabled.
Json describe(UiElement& e) {
  Json j = Json::object();
  j["name"] = e.name();
  j["role"] = e.control_type();
  j["automation_id"] = e.automation_id();
  j["class_name"] = e.class_name();
  auto r = e.rect();
  j["rect"] = r ? Json::array({r->left, r->top, r->right, r->bottom}) : Json(nullptr);
  j["enabled"] = e.enabled();
  return j;
}

// Climbs parents until a window or pane is found. It stops at the top, where there is no parent or
// the parent is the element itself, and returns the highest element reached. Any exception gives
// none.
std::shared_ptr<UiElement> active_window(UiAutomation& ua) {
  try {
    std::shared_ptr<UiElement> e = ua.foreground_element();
    if (!e) return nullptr;
    while (!is_window_or_pane(e->control_type())) {
      std::shared_ptr<UiElement> p = e->parent();
      if (!p || p->same_as(*e)) break;
      e = std::move(p);
    }
    return e;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The first match is taken in the order top_level_windows lists them; an empty app gives none.
std::shared_ptr<UiElement> window_named(UiAutomation& ua, const std::optional<std::string>& app) {
  if (!given(app)) return nullptr;
  for (const auto& w : ua.top_level_windows()) {
    if (contains_ci(w->name(), *app)) return w;
  }
  return nullptr;
}

std::shared_ptr<UiElement> app_or_active_root(UiAutomation& ua,
                                              const std::optional<std::string>& app) {
  if (auto w = window_named(ua, app)) return w;
  if (auto w = active_window(ua)) return w;
  return ua.root();
}

// Unlike ui_get_tree, the search root is the named window or else the whole desktop, never the
// active window. The root is chosen once, before polling.
std::shared_ptr<UiElement> find(UiAutomation& ua, const std::optional<std::string>& role,
                                const std::optional<std::string>& name,
                                const std::optional<std::string>& app, bool substring,
                                double timeout) {
  std::shared_ptr<UiElement> root = window_named(ua, app);
  if (!root) root = ua.root();
  std::optional<std::string> type = mapped_type(role);
  const bool exact = given(name) && !substring;
  return poll<std::shared_ptr<UiElement>>(timeout, [&]() -> std::shared_ptr<UiElement> {
    // An exact name is asked of the client; when it has none, nothing matches (no second try
    // by containment).
    if (exact) return ua.find_first_named(*root, type, *name);
    std::shared_ptr<UiElement> hit;
    // The containment search descends 12 levels and stops at the first element, in pre-order, that
    // passes both filters. With no type and no name, that is the root's first child.
    walk(root, 12, [&](const std::shared_ptr<UiElement>& e, int depth) {
      if (depth == 0) return true;  // the search root is never the answer
      if (type && e->control_type() != *type) return true;
      if (given(name) && !contains_ci(e->name(), *name)) return true;
      hit = e;
      return false;
    });
    return hit;
  });
}

void click(UiElement& e, int clicks, double wait) {
  std::optional<platform::UiRect> r = e.rect();
  if (!r) throw platform::UiAutomationError("El elemento no tiene posicion en pantalla");
  // For a rect of (10, 20, 31, 41) the centre is (20, 30).
  platform::Point centre{floor_half(r->left, r->right), floor_half(r->top, r->bottom)};
  // A new input device is opened for each click.
  std::unique_ptr<platform::InputDevice> device = platform::open_input_device();
  platform::InputActions actions(*device, clock());
  actions.click(centre, platform::MouseButton::left, clicks);
  wait_seconds(wait);
}

gui_session::Annotation collect(UiAutomation& ua, const std::optional<std::string>& app,
                                int max_depth) {
  using namespace std::chrono;
  std::shared_ptr<UiElement> root = app_or_active_root(ua, app);
  base::Clock& c = clock();
  const auto deadline =
      c.now() +
      duration_cast<milliseconds>(duration<double>(std::max(kCollectBudgetFloor, kCollectBudget)));
  gui_session::Annotation out;
  int next_id = 1;
  // Ids are given in walk order from 1. The walk stops at the 8 s deadline or at 120 marks,
  // whichever comes first.
  walk(root, max_depth, [&](const std::shared_ptr<UiElement>& e, int) {
    if (c.now() >= deadline) return false;
    std::string type = e->control_type();
    if (!kInteractiveTypes.contains(type)) return true;
    std::optional<platform::UiRect> r = e->rect();
    // Elements with no rectangle or an empty one are skipped; the next check also drops elements
    // thinner than kMinSide.
    if (!r || r->right <= r->left || r->bottom <= r->top) return true;
    if (r->right - r->left < kMinSide || r->bottom - r->top < kMinSide) return true;
    if (!e->enabled()) return true;
    std::string name = base::trim(e->name());
    std::string automation_id = e->automation_id();
    // Marks need something to name them by: a trimmed name or an automation id.
    if (name.empty() && automation_id.empty()) return true;
    gui_session::MarkedElement m;
    // Drops the "Control" suffix, for example "ButtonControl" becomes "Button".
    m.role = type.substr(0, type.size() - std::string_view("Control").size());
    m.name = base::head_chars(name, kNameChars);
    m.automation_id = std::move(automation_id);
    m.rect = std::array<int, 4>{r->left, r->top, r->right, r->bottom};
    m.element = e;
    out.emplace(next_id++, std::move(m));
    return out.size() < kCollectLimit;
  });
  return out;
}

}  // namespace model

namespace mac {
namespace {

// macOS roles that get marks; collect strips their "AX" prefix.
const std::set<std::string, std::less<>> kInteractiveRoles{
    "AXRow",        "AXTab",         "AXCell",        "AXLink",       "AXButton",
    "AXCheckBox",   "AXComboBox",    "AXMenuItem",    "AXTextArea",   "AXTextField",
    "AXOutlineRow", "AXMenuBarItem", "AXPopUpButton", "AXRadioButton"};

// The mac collection has a higher cap than the model's 120 and no time budget.
constexpr int kCollectLimit = 300;
constexpr size_t kNameChars = 80;

// A missing attribute reads as "".
std::string attr(MacAccessibility& ax, AxElement& e, std::string_view name) {
  return ax.attribute(e, name).value_or("");
}

bool walk_from(MacAccessibility& ax, const std::shared_ptr<AxElement>& e, int depth, int max_depth,
               const Visitor<AxElement>& visit) {
  if (!visit(e, depth)) return false;
  if (depth >= max_depth) return true;
  // The children are read through ax.children for each element above max_depth.
  for (const auto& c : ax.children(*e)) {
    if (!walk_from(ax, c, depth + 1, max_depth, visit)) return false;
  }
  return true;
}

}  // namespace

// Without an app (or with an empty one) this is the first active application, else the first whose
// name contains the app.
std::optional<int> app_pid(MacAccessibility& ax, const std::optional<std::string>& app) {
  for (const auto& a : ax.running_applications()) {
    if (given(app) ? contains_ci(a.name, *app) : a.active) return a.pid;
  }
  return std::nullopt;
}

std::string title_or_value(MacAccessibility& ax, AxElement& e) {
  std::string t = attr(ax, e, "AXTitle");
  return t.empty() ? attr(ax, e, "AXValue") : t;
}

void walk(MacAccessibility& ax, const std::shared_ptr<AxElement>& root, int max_depth,
          const Visitor<AxElement>& visit) {
  if (root) walk_from(ax, root, 0, max_depth, visit);
}

// The name falls back from AXTitle to AXValue to AXDescription. rect holds the AXPosition and
// AXSize values only when both are present.
Json describe(MacAccessibility& ax, AxElement& e) {
  Json j = Json::object();
  j["role"] = attr(ax, e, "AXRole");
  std::string name = title_or_value(ax, e);
  j["name"] = name.empty() ? attr(ax, e, "AXDescription") : name;
  auto position = ax.attribute(e, "AXPosition");
  auto size = ax.attribute(e, "AXSize");
  if (position && size) {
    Json rect = Json::object();
    rect["position"] = *position;
    rect["size"] = *size;
    j["rect"] = std::move(rect);
  } else {
    j["rect"] = nullptr;
  }
  return j;
}

std::shared_ptr<AxElement> find(MacAccessibility& ax, const std::optional<std::string>& role,
                                const std::optional<std::string>& name,
                                const std::optional<std::string>& app, bool substring,
                                double timeout) {
  // The pid is looked up once, before polling, so an app that is not running yet gives none at
  // once, without waiting.
  std::optional<int> pid = app_pid(ax, app);
  if (!pid) return nullptr;
  std::shared_ptr<AxElement> root = ax.application_element(*pid);
  return poll<std::shared_ptr<AxElement>>(timeout, [&]() -> std::shared_ptr<AxElement> {
    std::shared_ptr<AxElement> hit;
    walk(ax, root, 12, [&](const std::shared_ptr<AxElement>& e, int depth) {
      if (depth == 0) return true;  // the application itself is never the answer
      // The role is matched as a suffix: "Button" matches "AXButton" and also "AXPopUpButton".
      if (given(role) && !base::ends_with(attr(ax, *e, "AXRole"), *role)) return true;
      if (given(name)) {
        std::string text = title_or_value(ax, *e);
        // With substring false the AXTitle-or-AXValue text must equal the name exactly, case
        // included.
        if (substring ? !contains_ci(text, *name) : text != *name) return true;
      }
      hit = e;
      return false;
    });
    return hit;
  });
}

gui_session::Annotation collect(MacAccessibility& ax, const std::optional<std::string>& app,
                                int max_depth) {
  gui_session::Annotation out;
  std::optional<int> pid = app_pid(ax, app);
  if (!pid) return out;
  int next_id = 1;
  walk(ax, ax.application_element(*pid), max_depth, [&](const std::shared_ptr<AxElement>& e, int) {
    std::string role = attr(ax, *e, "AXRole");
    if (!kInteractiveRoles.contains(role)) return true;
    std::string name = title_or_value(ax, *e);
    if (name.empty()) return true;
    gui_session::MarkedElement m;
    // Removes "AX", for example "AXButton" becomes "Button".
    m.role = role.substr(2);
    m.name = base::head_chars(name, kNameChars);
    // Points, the coordinates of the capture's logical size, so boxes can be drawn.
    if (auto f = ax.frame(*e)) {
      // Rounded to the nearest integer: a frame x 10.4, y 5.5, width 20, height 10 gives {10, 6,
      // 30, 16}. Without a frame the mark has no rect.
      m.rect = std::array<int, 4>{static_cast<int>(std::lround(f->x)),
                                  static_cast<int>(std::lround(f->y)),
                                  static_cast<int>(std::lround(f->x + f->width)),
                                  static_cast<int>(std::lround(f->y + f->height))};
    }
    m.ax = e;
    out.emplace(next_id++, std::move(m));
    return out.size() < kCollectLimit;
  });
  return out;
}

}  // namespace mac
}  // namespace tavro_agent::tools::ui_auto::detail
