#include "tavro_agent/platform/input.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

std::atomic<double> g_pause{0.15};
std::atomic<bool> g_corner_abort{true};

std::mutex g_open_mu;
std::function<std::unique_ptr<InputDevice>()> g_open;

// Pointer moves spread over a duration go in steps of about 1/60 s.
constexpr double kStepsPerSecond = 60;
constexpr int kMaxSteps = 600;

void sleep_seconds(base::Clock& clock, double seconds) {
  if (!(seconds > 0)) return;
  static const base::CancellationToken never;
  auto d = std::chrono::duration_cast<base::Clock::TimePoint::duration>(
      std::chrono::duration<double>(seconds));
  clock.sleep_until(clock.now() + d, never);
}

}  // namespace

MouseButton parse_button(std::string_view name) {
  std::string n = base::to_lower(base::trim(name));
  if (n.empty() || n == "left") return MouseButton::left;
  if (n == "right") return MouseButton::right;
  if (n == "middle") return MouseButton::middle;
  throw InputError("boton desconocido: " + std::string(name));
}

std::unique_ptr<InputDevice> open_input_device() {
  std::function<std::unique_ptr<InputDevice>()> open;
  {
    std::lock_guard lock(g_open_mu);
    open = g_open;
  }
  return open ? open() : open_native_input_device();
}

ScopedInputDeviceForTesting::ScopedInputDeviceForTesting(
    std::function<std::unique_ptr<InputDevice>()> open) {
  std::lock_guard lock(g_open_mu);
  previous_ = std::move(g_open);
  g_open = std::move(open);
}

ScopedInputDeviceForTesting::~ScopedInputDeviceForTesting() {
  std::lock_guard lock(g_open_mu);
  g_open = std::move(previous_);
}

double input_pause() { return g_pause.load(); }
void set_input_pause(double seconds) {
  g_pause.store(std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0);
}
bool corner_abort_enabled() { return g_corner_abort.load(); }
void set_corner_abort(bool on) { g_corner_abort.store(on); }

InputActions::InputActions(InputDevice& device, base::Clock& clock)
    : device_(device), clock_(clock) {}

void InputActions::before() {
  if (!corner_abort_enabled()) return;
  Size s = device_.screen_size();
  Point o = device_.primary_origin();
  Point p = device_.pointer();
  bool at_x = p.x == o.x || p.x == o.x + s.width - 1;
  bool at_y = p.y == o.y || p.y == o.y + s.height - 1;
  if (at_x && at_y) throw InputError(std::string(kCornerAbortMessage));
}

void InputActions::after() { sleep_seconds(clock_, input_pause()); }

Size InputActions::screen_size() { return device_.screen_size(); }
Point InputActions::position() { return device_.pointer(); }

namespace {

// Moves from the current position to `to` in even steps over `duration`, ending exactly there.
void glide(InputDevice& device, base::Clock& clock, Point to, double duration) {
  if (!(duration > 0)) {
    device.move(to);
    return;
  }
  Point from = device.pointer();
  int steps = std::clamp(static_cast<int>(duration * kStepsPerSecond), 1, kMaxSteps);
  for (int i = 1; i <= steps; ++i) {
    double t = static_cast<double>(i) / steps;
    device.move({from.x + static_cast<int>(std::lround((to.x - from.x) * t)),
                 from.y + static_cast<int>(std::lround((to.y - from.y) * t))});
    if (i < steps) sleep_seconds(clock, duration / steps);
  }
}

}  // namespace

void InputActions::move_to(Point to, double duration) {
  before();
  glide(device_, clock_, to, duration);
  after();
}

void InputActions::click(Point at, MouseButton b, int clicks, double interval) {
  before();
  device_.move(at);
  for (int i = 0; i < clicks; ++i) {
    if (i > 0) sleep_seconds(clock_, interval);
    device_.button(b, true);
    device_.button(b, false);
  }
  after();
}

void InputActions::press(Point at, MouseButton b) {
  before();
  device_.move(at);
  device_.button(b, true);
  after();
}

// Letting go is never refused by the corner abort: that would leave the button held.
void InputActions::release(Point at, MouseButton b) {
  device_.move(at);
  device_.button(b, false);
  after();
}

void InputActions::drag_to(Point to, double duration, MouseButton b) {
  before();
  device_.button(b, true);
  try {
    glide(device_, clock_, to, duration);
  } catch (...) {
    try {
      device_.button(b, false);
    } catch (...) {
    }
    throw;
  }
  device_.button(b, false);
  after();
}

void InputActions::scroll(int steps) {
  before();
  device_.wheel(steps);
  after();
}

void InputActions::press_key(std::string_view name) {
  const Key& k = key_named(name);
  before();
  device_.key(k, true);
  device_.key(k, false);
  after();
}

void InputActions::key_down(std::string_view name) {
  const Key& k = key_named(name);
  before();
  device_.key(k, true);
  after();
}

void InputActions::key_up(std::string_view name) {
  const Key& k = key_named(name);
  device_.key(k, false);
  after();
}

void InputActions::chord(const std::vector<std::string>& names) {
  if (names.empty()) throw InputError("no se indico ninguna tecla");
  std::vector<const Key*> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back(&key_named(n));
  before();
  size_t down = 0;
  std::exception_ptr failure;
  try {
    for (; down < keys.size(); ++down) device_.key(*keys[down], true);
  } catch (...) {
    failure = std::current_exception();
  }
  // Everything that went down comes up, in reverse, even when one release fails.
  while (down > 0) {
    --down;
    try {
      device_.key(*keys[down], false);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  after();
}

void InputActions::type_text(std::string_view text, double interval) {
  before();
  device_.type_text(text, interval);
  after();
}

void InputActions::type_text_each(std::string_view text, double interval,
                                  const std::function<void()>& before_each) {
  before();
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t len =
        std::max<size_t>(1, base::utf8_sequence_length(static_cast<unsigned char>(text[pos])));
    len = std::min(len, text.size() - pos);
    if (!first) sleep_seconds(clock_, interval);
    first = false;
    before_each();
    device_.type_text(text.substr(pos, len), 0);
    pos += len;
  }
  after();
}

}  // namespace tavro_agent::platform
