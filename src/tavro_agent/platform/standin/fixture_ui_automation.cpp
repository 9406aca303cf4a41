/*
 * Builds an in-memory element tree from a JSON fixture and serves it through FixtureElement
 * handles that all share one State. Every read, action and lookup therefore passes through the
 * same mutex, the same availability and staleness checks, the same read counter and the same
 * clock. The constructor parses the fixture once and hangs its windows under a made-up desktop
 * root. The control methods (close_window, set_rect, set_foreground, set_unavailable) change the
 * shared Node objects in place, so handles already given out see each change.
 */
#include "tavro_agent/platform/standin/fixture_ui_automation.h"

#include <functional>
#include <mutex>
#include <stdexcept>

namespace tavro_agent::platform {
namespace {

// One fixture element; children own their nodes while parent is a weak link, so the tree holds no
// shared_ptr cycle.
struct Node {
  std::string name;
  std::string type = "CustomControl";
  std::string automation_id;
  std::string class_name;
  std::optional<UiRect> rect;
  bool enabled = true;
  bool fail_children = false;
  bool fail_focus = false;
  bool fail_activate = false;
  bool stale = false;
  std::weak_ptr<Node> parent;
  std::vector<std::shared_ptr<Node>> children;

  // Used in log lines and error texts; a node with neither name nor automation id gets an empty
  // key.
  std::string key() const { return name.empty() ? automation_id : name; }
};

}  // namespace

// Shared by the automation object and every FixtureElement it hands out, so a handle stays valid
// after the fixture object is gone; all members are guarded by mu.
struct FixtureUiAutomation::State {
  mutable std::mutex mu;
  std::shared_ptr<Node> root;
  std::shared_ptr<Node> foreground;
  std::optional<std::string> unavailable;
  base::ManualClock* clock = nullptr;
  std::chrono::milliseconds cost{0};
  long reads = 0;
  int session_ended = 0;
  std::vector<std::string> actions;

  // Every call begins here, under the lock.
  void check(const Node* n) const {
    // Unavailability is tested before staleness, so while it is set even a stale element reports
    // the unavailable message.
    if (unavailable) throw UiAutomationError(*unavailable);
    if (n && n->stale) throw UiAutomationError("elemento no disponible: " + n->key());
  }
  // The counter and the clock advance only after check passes, so a read that throws is neither
  // counted nor charged.
  void read(const Node& n) {
    check(&n);
    ++reads;
    if (clock) clock->advance(cost);
  }
  // Depth-first pre-order search from the root, stopping at the first node whose name or
  // automation id equals key; the caller must hold mu. Because the root's automation id is empty,
  // an empty key matches the root.
  std::shared_ptr<Node> find(const std::string& key) const {
    std::shared_ptr<Node> hit;
    std::function<bool(const std::shared_ptr<Node>&)> visit = [&](const std::shared_ptr<Node>& n) {
      if (n->name == key || n->automation_id == key) {
        hit = n;
        return true;
      }
      for (const auto& c : n->children) {
        if (visit(c)) return true;
      }
      return false;
    };
    visit(root);
    // Closed windows are unlinked from the root, so looking one up again ends here.
    if (!hit) throw std::out_of_range("no fixture element " + key);
    return hit;
  }
};

namespace {

using State = FixtureUiAutomation::State;

// Null means no rectangle; otherwise exactly four integers in left, top, right, bottom order.
std::optional<UiRect> parse_rect(const base::Json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array() || j.size() != 4) throw std::invalid_argument("rect: [l, t, r, b] o null");
  return UiRect{j[0].get<int>(), j[1].get<int>(), j[2].get<int>(), j[3].get<int>()};
}

// Recursive parse; missing members take the same defaults as Node, and parent becomes the weak
// back-link.
std::shared_ptr<Node> parse_node(const base::Json& j, const std::shared_ptr<Node>& parent) {
  if (!j.is_object()) throw std::invalid_argument("fixture element must be an object");
  auto n = std::make_shared<Node>();
  n->name = j.value("name", "");
  n->type = j.value("type", "CustomControl");
  n->automation_id = j.value("automation_id", "");
  n->class_name = j.value("class_name", "");
  if (j.contains("rect")) n->rect = parse_rect(j["rect"]);
  n->enabled = j.value("enabled", true);
  n->fail_children = j.value("fail_children", false);
  n->fail_focus = j.value("fail_focus", false);
  n->fail_activate = j.value("fail_activate", false);
  n->parent = parent;
  if (j.contains("children")) {
    // Children are parsed only after n exists, so each child can point back at it.
    for (const auto& c : j["children"]) n->children.push_back(parse_node(c, n));
  }
  return n;
}

class FixtureElement : public UiElement {
 public:
  // A light handle; several handles may wrap the same node, and all of them share its state.
  FixtureElement(std::shared_ptr<State> s, std::shared_ptr<Node> n)
      : s_(std::move(s)), n_(std::move(n)) {}

  const std::shared_ptr<Node>& node() const { return n_; }

  // Holds the lock for the check, the count and the property copy, so a concurrent close_window
  // cannot interleave.
  template <typename F>
  auto read(F f) -> decltype(f()) {
    std::lock_guard lock(s_->mu);
    s_->read(*n_);
    return f();
  }

  std::string name() override {
    return read([&] { return n_->name; });
  }
  std::string control_type() override {
    return read([&] { return n_->type; });
  }
  std::string automation_id() override {
    return read([&] { return n_->automation_id; });
  }
  std::string class_name() override {
    return read([&] { return n_->class_name; });
  }
  std::optional<UiRect> rect() override {
    return read([&] { return n_->rect; });
  }
  bool enabled() override {
    return read([&] { return n_->enabled; });
  }
  // Counts as one read even when fail_children then throws, because the read is charged before
  // that flag is tested; each call builds fresh handles.
  std::vector<std::shared_ptr<UiElement>> children() override {
    std::lock_guard lock(s_->mu);
    s_->read(*n_);
    if (n_->fail_children) throw UiAutomationError("no se pudieron leer los hijos de " + n_->key());
    std::vector<std::shared_ptr<UiElement>> out;
    for (const auto& c : n_->children) out.push_back(std::make_shared<FixtureElement>(s_, c));
    return out;
  }
  // Not counted as a read. The root returns nullptr, and a top-level window returns the desktop
  // root.
  std::shared_ptr<UiElement> parent() override {
    std::lock_guard lock(s_->mu);
    s_->check(n_.get());
    auto p = n_->parent.lock();
    if (!p) return nullptr;
    return std::make_shared<FixtureElement>(s_, p);
  }
  // Compares the wrapped nodes, so two handles for one node are the same; an element from another
  // implementation never is.
  bool same_as(UiElement& other) override {
    auto* o = dynamic_cast<FixtureElement*>(&other);
    return o && o->n_ == n_;
  }
  void set_focus() override { act("focus", n_->fail_focus); }
  void activate_window() override { act("activate", n_->fail_activate); }

 private:
  // Logs before throwing, so a failed focus or activate still appears, with " (fallo)"; actions
  // are not counted as reads.
  void act(const std::string& what, bool fail) {
    std::lock_guard lock(s_->mu);
    s_->check(n_.get());
    s_->actions.push_back(what + " " + n_->key() + (fail ? " (fallo)" : ""));
    if (fail) throw UiAutomationError("no se pudo " + what + ": " + n_->key());
  }

  std::shared_ptr<State> s_;
  std::shared_ptr<Node> n_;
};

}  // namespace

// Desktop root named "Escritorio" with an empty automation id; the fixture's windows become its
// children.
FixtureUiAutomation::FixtureUiAutomation(const base::Json& fixture)
    : state_(std::make_shared<State>()) {
  if (!fixture.is_object()) throw std::invalid_argument("fixture must be an object");
  auto root = std::make_shared<Node>();
  root->name = "Escritorio";
  root->type = "PaneControl";
  if (fixture.contains("windows")) {
    for (const auto& w : fixture["windows"]) root->children.push_back(parse_node(w, root));
  }
  state_->root = root;
  // Runs after the root is stored because find walks from it; an unknown key lets
  // std::out_of_range escape the constructor.
  if (fixture.contains("foreground")) set_foreground(fixture["foreground"].get<std::string>());
}

FixtureUiAutomation::~FixtureUiAutomation() = default;

std::shared_ptr<UiElement> FixtureUiAutomation::element(const std::string& key) {
  std::lock_guard lock(state_->mu);
  return std::make_shared<FixtureElement>(state_, state_->find(key));
}

void FixtureUiAutomation::set_foreground(const std::string& key) {
  std::lock_guard lock(state_->mu);
  // An empty key clears the foreground; any other key must exist or find throws.
  state_->foreground = key.empty() ? nullptr : state_->find(key);
}

// Only a top-level match is erased from the desktop, but the whole subtree of whatever element key
// finds goes stale. The foreground is then dropped if it fell inside that subtree.
void FixtureUiAutomation::close_window(const std::string& key) {
  std::lock_guard lock(state_->mu);
  auto w = state_->find(key);
  auto& top = state_->root->children;
  std::erase(top, w);
  std::function<void(Node&)> mark = [&](Node& n) {
    n.stale = true;
    for (auto& c : n.children) mark(*c);
  };
  mark(*w);
  if (state_->foreground && state_->foreground->stale) state_->foreground = nullptr;
}

// Changes the shared node, so existing handles read the new rectangle.
void FixtureUiAutomation::set_rect(const std::string& key, std::optional<UiRect> rect) {
  std::lock_guard lock(state_->mu);
  state_->find(key)->rect = rect;
}

void FixtureUiAutomation::set_unavailable(std::optional<std::string> message) {
  std::lock_guard lock(state_->mu);
  state_->unavailable = std::move(message);
}

void FixtureUiAutomation::set_read_cost(base::ManualClock* clock, std::chrono::milliseconds cost) {
  std::lock_guard lock(state_->mu);
  state_->clock = clock;
  state_->cost = cost;
}

std::vector<std::string> FixtureUiAutomation::actions() const {
  std::lock_guard lock(state_->mu);
  return state_->actions;
}

long FixtureUiAutomation::reads() const {
  std::lock_guard lock(state_->mu);
  return state_->reads;
}

int FixtureUiAutomation::session_ended_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->session_ended;
}

std::shared_ptr<UiElement> FixtureUiAutomation::root() {
  std::lock_guard lock(state_->mu);
  // A null node makes check test only availability.
  state_->check(nullptr);
  return std::make_shared<FixtureElement>(state_, state_->root);
}

std::vector<std::shared_ptr<UiElement>> FixtureUiAutomation::top_level_windows() {
  std::lock_guard lock(state_->mu);
  state_->check(nullptr);
  std::vector<std::shared_ptr<UiElement>> out;
  // Fresh handles on each call; no read is counted.
  for (const auto& w : state_->root->children)
    out.push_back(std::make_shared<FixtureElement>(state_, w));
  return out;
}

std::shared_ptr<UiElement> FixtureUiAutomation::foreground_element() {
  std::lock_guard lock(state_->mu);
  state_->check(nullptr);
  if (!state_->foreground) return nullptr;
  return std::make_shared<FixtureElement>(state_, state_->foreground);
}

// Rejects handles from other trees before locking. The search logs first, so misses are logged
// too. It then searches pre-order among the descendants only (`under` itself never matches),
// requiring an exact name and, when given, an exact control type. No read is counted.
std::shared_ptr<UiElement> FixtureUiAutomation::find_first_named(
    UiElement& under, const std::optional<std::string>& control_type, const std::string& name) {
  auto* u = dynamic_cast<FixtureElement*>(&under);
  if (!u) throw UiAutomationError("elemento ajeno a este arbol");
  std::lock_guard lock(state_->mu);
  state_->check(u->node().get());
  state_->actions.push_back("find_first " + control_type.value_or("*") + " '" + name + "' under " +
                            u->node()->key());
  std::shared_ptr<Node> hit;
  std::function<bool(const Node&)> visit = [&](const Node& n) {
    for (const auto& c : n.children) {
      if (c->name == name && (!control_type || c->type == *control_type)) {
        hit = c;
        return true;
      }
      if (visit(*c)) return true;
    }
    return false;
  };
  visit(*u->node());
  if (!hit) return nullptr;
  return std::make_shared<FixtureElement>(state_, hit);
}

// Only counted; the tree and the log are kept.
void FixtureUiAutomation::session_ended() {
  std::lock_guard lock(state_->mu);
  ++state_->session_ended;
}

}  // namespace tavro_agent::platform
