#include "tavro_agent/remote_input.h"

#include <algorithm>
#include <cmath>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/tool_args.h"
#include "tavro_agent/platform/secure_attention.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::remote {

using base::Json;

namespace {

auto log() { return base::logger("stream"); }

// A member by the conversion rules; absent or null gives the default.
double real_member(const Json& ev, const char* name, double fallback) {
  auto it = ev.find(name);
  if (it == ev.end() || it->is_null()) return fallback;
  return base::to_real_number(*it, name);
}

std::string text_member(const Json& ev, const char* name) {
  auto it = ev.find(name);
  if (it == ev.end() || it->is_null()) return {};
  return base::to_text(*it, name);
}

}  // namespace

platform::Point map_pointer(const platform::Rect& m, double nx, double ny) {
  auto axis = [](int origin, int extent, double f) {
    if (!std::isfinite(f)) f = 0;
    double off = std::trunc(f * extent);
    off = std::clamp(off, 0.0, static_cast<double>(std::max(extent - 1, 0)));
    return origin + static_cast<int>(off);
  };
  return {axis(m.left, m.width, nx), axis(m.top, m.height, ny)};
}

RemoteInput::RemoteInput(OpenDevice open, base::Clock& clock)
    : open_(std::move(open)), clock_(clock) {}

RemoteInput::~RemoteInput() = default;

platform::InputActions* RemoteInput::actions() {
  if (actions_) return actions_.get();
  if (!corner_abort_off_) {
    // An operator who leaves the pointer in a corner must still be able to act.
    platform::set_corner_abort(false);
    corner_abort_off_ = true;
  }
  try {
    device_ = open_();
  } catch (const std::exception& e) {
    log()->debug("input facility unavailable: {}", e.what());
    return nullptr;
  }
  if (!device_) return nullptr;
  actions_ = std::make_unique<platform::InputActions>(*device_, clock_);
  return actions_.get();
}

void RemoteInput::apply(const Json& event, const std::optional<platform::Rect>& geometry) {
  if (!event.is_object()) return;
  std::string kind = event.contains("kind") && event["kind"].is_string()
                         ? event["kind"].get<std::string>()
                         : std::string();
  static const char* const kKinds[] = {"move",   "click", "down",        "up",
                                       "scroll", "key",   "ctrl_alt_del"};
  if (std::find_if(std::begin(kKinds), std::end(kKinds),
                   [&](const char* k) { return kind == k; }) == std::end(kKinds))
    return;

  if (kind == "ctrl_alt_del" && platform::has_secure_attention()) {
    try {
      platform::send_secure_attention();
    } catch (const std::exception& e) {
      log()->warn("SendSAS (Ctrl+Alt+Supr) fallo: {}", e.what());
    }
    return;
  }

  platform::InputActions* act = actions();
  if (!act) return;
  try {
    if (kind == "move" || kind == "click" || kind == "down" || kind == "up") {
      if (!geometry) return;
      platform::Point at =
          map_pointer(*geometry, real_member(event, "nx", 0), real_member(event, "ny", 0));
      if (kind == "move") {
        act->move_to(at);
        return;
      }
      std::string name = text_member(event, "button");
      platform::MouseButton b = platform::parse_button(name.empty() ? "left" : name);
      if (kind == "click")
        act->click(at, b);
      else if (kind == "down")
        act->press(at, b);
      else
        act->release(at, b);
    } else if (kind == "scroll") {
      int64_t dy = 0;
      if (auto it = event.find("dy"); it != event.end() && !it->is_null())
        dy = base::to_whole_number(*it, "dy");
      dy = std::clamp<int64_t>(dy, -kMaxWheelSteps, kMaxWheelSteps);
      if (dy != 0) act->scroll(static_cast<int>(dy));
    } else if (kind == "key") {
      apply_key(event, *act);
    } else {  // ctrl_alt_del without the system's call
      try {
        act->chord({"ctrl", "alt", "delete"});
      } catch (const std::exception&) {
      }
    }
  } catch (const platform::InputError& e) {
    log()->warn("handle_input fallo: {}", e.what());
    // A lost display leaves the device useless: open a new one on the next event.
    actions_.reset();
    device_.reset();
  } catch (const std::exception& e) {
    log()->warn("handle_input fallo: {}", e.what());
  }
}

void RemoteInput::apply_key(const Json& event, platform::InputActions& act) {
  std::string text = text_member(event, "text");
  if (!text.empty()) {
    if (base::is_win()) {
      try {
        tools::util::type_unicode(text);
        return;
      } catch (const std::exception& e) {
        log()->debug("type_unicode failed, typing through the input facility: {}", e.what());
      }
    }
    act.type_text(text);
    return;
  }
  auto key_it = event.find("key");
  if (key_it == event.end() || key_it->is_null()) return;
  std::string key = base::to_text(*key_it, "key");
  std::vector<std::string> mods;
  if (auto it = event.find("mods"); it != event.end() && !it->is_null())
    mods = base::to_text_list(*it, "mods");
  if (mods.empty()) {
    act.press_key(key);
    return;
  }
  mods.push_back(key);
  act.chord(mods);
}

}  // namespace tavro_agent::remote
