#include "tavro_agent/platform/standin/fixture_mac_accessibility.h"

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tavro_agent::platform {
namespace {

struct AxNode {
  int pid = 0;
  std::map<std::string, std::string, std::less<>> attributes;
  std::optional<AxFrame> frame;
  bool fail_press = false;
  bool fail_set_value = false;
  std::vector<std::shared_ptr<AxNode>> children;

  std::string key() const {
    for (const char* k : {"AXIdentifier", "AXTitle", "AXDescription", "AXRole"}) {
      auto it = attributes.find(k);
      if (it != attributes.end() && !it->second.empty()) return it->second;
    }
    return "?";
  }
};

struct App {
  RunningApp info;
  std::shared_ptr<AxNode> tree;
  bool running = true;
};

std::string textual(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

std::string number(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

std::shared_ptr<AxNode> parse_node(const base::Json& j, int pid) {
  if (!j.is_object()) throw std::invalid_argument("fixture element must be an object");
  auto n = std::make_shared<AxNode>();
  n->pid = pid;
  for (const auto& [k, v] : j.items()) {
    if (k.rfind("AX", 0) == 0) n->attributes[k] = textual(v);
  }
  if (j.contains("frame")) {
    const auto& f = j["frame"];
    if (!f.is_array() || f.size() != 4) throw std::invalid_argument("frame: [x, y, w, h]");
    n->frame =
        AxFrame{f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>()};
    n->attributes.try_emplace("AXPosition",
                              "x=" + number(n->frame->x) + " y=" + number(n->frame->y));
    n->attributes.try_emplace("AXSize",
                              "w=" + number(n->frame->width) + " h=" + number(n->frame->height));
  }
  n->fail_press = j.value("fail_press", false);
  n->fail_set_value = j.value("fail_set_value", false);
  if (j.contains("children")) {
    for (const auto& c : j["children"]) n->children.push_back(parse_node(c, pid));
  }
  return n;
}

class FixtureAx : public AxElement {
 public:
  explicit FixtureAx(std::shared_ptr<AxNode> n) : node(std::move(n)) {}
  std::shared_ptr<AxNode> node;  // null: an application that does not exist
};

}  // namespace

struct FixtureMacAccessibility::State {
  mutable std::mutex mu;
  std::vector<App> apps;
  std::vector<std::string> actions;

  // The node behind `e` while its application still runs.
  std::shared_ptr<AxNode> live(AxElement& e) const {
    auto* f = dynamic_cast<FixtureAx*>(&e);
    if (!f || !f->node) return nullptr;
    for (const auto& a : apps) {
      if (a.info.pid == f->node->pid) return a.running ? f->node : nullptr;
    }
    return nullptr;
  }
};

FixtureMacAccessibility::FixtureMacAccessibility(const base::Json& fixture)
    : state_(std::make_shared<State>()) {
  if (!fixture.is_object()) throw std::invalid_argument("fixture must be an object");
  for (const auto& a : fixture.value("apps", base::Json::array())) {
    App app;
    app.info.name = a.value("name", "");
    app.info.pid = a.value("pid", 0);
    app.info.active = a.value("active", false);
    app.tree = a.contains("tree") ? parse_node(a["tree"], app.info.pid)
                                  : parse_node(base::Json::object(), app.info.pid);
    state_->apps.push_back(std::move(app));
  }
}

FixtureMacAccessibility::~FixtureMacAccessibility() = default;

void FixtureMacAccessibility::terminate(int pid) {
  std::lock_guard lock(state_->mu);
  for (auto& a : state_->apps) {
    if (a.info.pid == pid) a.running = false;
  }
}

std::optional<std::string> FixtureMacAccessibility::attribute_of(const std::string& key,
                                                                 const std::string& attribute) {
  std::lock_guard lock(state_->mu);
  std::shared_ptr<AxNode> hit;
  std::function<bool(const std::shared_ptr<AxNode>&)> visit = [&](const auto& n) {
    for (const char* k : {"AXIdentifier", "AXTitle", "AXDescription"}) {
      auto it = n->attributes.find(k);
      if (it != n->attributes.end() && it->second == key) {
        hit = n;
        return true;
      }
    }
    for (const auto& c : n->children) {
      if (visit(c)) return true;
    }
    return false;
  };
  for (const auto& a : state_->apps) {
    if (visit(a.tree)) break;
  }
  if (!hit) throw std::out_of_range("no fixture element " + key);
  auto it = hit->attributes.find(attribute);
  if (it == hit->attributes.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FixtureMacAccessibility::actions() const {
  std::lock_guard lock(state_->mu);
  return state_->actions;
}

std::vector<RunningApp> FixtureMacAccessibility::running_applications() {
  std::lock_guard lock(state_->mu);
  std::vector<RunningApp> out;
  for (const auto& a : state_->apps) {
    if (a.running) out.push_back(a.info);
  }
  return out;
}

std::shared_ptr<AxElement> FixtureMacAccessibility::application_element(int pid) {
  std::lock_guard lock(state_->mu);
  for (const auto& a : state_->apps) {
    if (a.info.pid == pid) return std::make_shared<FixtureAx>(a.tree);
  }
  return std::make_shared<FixtureAx>(nullptr);
}

std::optional<std::string> FixtureMacAccessibility::attribute(AxElement& e, std::string_view name) {
  std::lock_guard lock(state_->mu);
  auto n = state_->live(e);
  if (!n) return std::nullopt;
  auto it = n->attributes.find(name);
  if (it == n->attributes.end()) return std::nullopt;
  return it->second;
}

std::optional<AxFrame> FixtureMacAccessibility::frame(AxElement& e) {
  std::lock_guard lock(state_->mu);
  auto n = state_->live(e);
  if (!n) return std::nullopt;
  return n->frame;
}

std::vector<std::shared_ptr<AxElement>> FixtureMacAccessibility::children(AxElement& e) {
  std::lock_guard lock(state_->mu);
  std::vector<std::shared_ptr<AxElement>> out;
  auto n = state_->live(e);
  if (!n) return out;
  for (const auto& c : n->children) out.push_back(std::make_shared<FixtureAx>(c));
  return out;
}

bool FixtureMacAccessibility::press(AxElement& e) {
  std::lock_guard lock(state_->mu);
  auto n = state_->live(e);
  if (!n) return false;
  state_->actions.push_back("press " + n->key() + (n->fail_press ? " (fallo)" : ""));
  return !n->fail_press;
}

bool FixtureMacAccessibility::set_value(AxElement& e, std::string_view text) {
  std::lock_guard lock(state_->mu);
  auto n = state_->live(e);
  if (!n) return false;
  state_->actions.push_back("set_value " + n->key() + " " + std::string(text) +
                            (n->fail_set_value ? " (fallo)" : ""));
  if (n->fail_set_value) return false;
  n->attributes["AXValue"] = std::string(text);
  return true;
}

bool FixtureMacAccessibility::activate(int pid) {
  std::lock_guard lock(state_->mu);
  for (const auto& a : state_->apps) {
    if (a.info.pid == pid && a.running) {
      state_->actions.push_back("activate " + std::to_string(pid));
      return true;
    }
  }
  return false;
}

}  // namespace tavro_agent::platform
