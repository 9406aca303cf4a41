/*
 * RecordingInput turns each device call into one text line under a single mutex, checking the line
 * against the failure rules before keeping it. Queries answer the configured screen and pointer.
 * opener returns a factory whose devices are Forwarding wrappers, so every opened device writes
 * into the same shared recorder, which counts the opens.
 */
#include "tavro_agent/platform/standin/recording_input.h"

namespace tavro_agent::platform {
namespace {

// Holds only a reference, so the shared recorder must outlive every device opened from it.
class Forwarding : public InputDevice {
 public:
  explicit Forwarding(RecordingInput& target) : t_(target) {}
  Size screen_size() override { return t_.screen_size(); }
  Point primary_origin() override { return t_.primary_origin(); }
  Point pointer() override { return t_.pointer(); }
  void move(Point to) override { t_.move(to); }
  void button(MouseButton b, bool down) override { t_.button(b, down); }
  void wheel(int steps) override { t_.wheel(steps); }
  void key(const Key& key, bool down) override { t_.key(key, down); }
  void type_text(std::string_view text, double interval) override {
    t_.type_text(text, interval);
  }

 private:
  RecordingInput& t_;
};

}  // namespace

// Enum values outside the three named ones give "?".
std::string_view button_name(MouseButton b) {
  switch (b) {
    case MouseButton::left: return "left";
    case MouseButton::right: return "right";
    case MouseButton::middle: return "middle";
  }
  return "?";
}

void RecordingInput::set_screen(Size size, Point origin) {
  std::lock_guard lock(mu_);
  size_ = size;
  origin_ = origin;
}
void RecordingInput::set_pointer(Point p) {
  std::lock_guard lock(mu_);
  pointer_ = p;
}
// Rules accumulate and match the exact recorded text, so "move 10,20" fails only a move to that
// point.
void RecordingInput::fail_on(std::string call, std::string message) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(std::move(call), std::move(message));
}
void RecordingInput::fail_queries(bool on) {
  std::lock_guard lock(mu_);
  fail_queries_ = on;
}
void RecordingInput::fail_open(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  open_failure_ = std::move(message);
}

std::vector<std::string> RecordingInput::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
// Drops only the recorded calls; failure rules, screen, pointer and the open count stay.
void RecordingInput::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}
int RecordingInput::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

// Called with mu_ held.
void RecordingInput::record(std::string call) {
  // The first matching rule wins. The failed call is recorded with " (fallo)" and then thrown, so
  // calls() still shows it.
  for (const auto& [text, message] : failures_) {
    if (text == call) {
      calls_.push_back(call + " (fallo)");
      throw InputError(message);
    }
  }
  calls_.push_back(std::move(call));
}

Size RecordingInput::screen_size() {
  std::lock_guard lock(mu_);
  if (fail_queries_) throw InputError("pantalla no disponible");
  return size_;
}
// Unlike screen_size and pointer, not affected by fail_queries.
Point RecordingInput::primary_origin() {
  std::lock_guard lock(mu_);
  return origin_;
}
Point RecordingInput::pointer() {
  std::lock_guard lock(mu_);
  if (fail_queries_) throw InputError("pantalla no disponible");
  return pointer_;
}
void RecordingInput::move(Point to) {
  std::lock_guard lock(mu_);
  record("move " + std::to_string(to.x) + "," + std::to_string(to.y));
  // Reached only when record did not throw, so a failing move leaves the pointer where it was.
  pointer_ = to;
}
void RecordingInput::button(MouseButton b, bool down) {
  std::lock_guard lock(mu_);
  record("button " + std::string(button_name(b)) + (down ? " down" : " up"));
}
void RecordingInput::wheel(int steps) {
  std::lock_guard lock(mu_);
  record("wheel " + std::to_string(steps));
}
void RecordingInput::key(const Key& key, bool down) {
  std::lock_guard lock(mu_);
  record("key " + std::string(key.name) + (down ? " down" : " up"));
}
// The typing interval is ignored; nothing waits.
void RecordingInput::type_text(std::string_view text, double) {
  std::lock_guard lock(mu_);
  record("text " + std::string(text));
}

// The factory checks the open failure under the recorder's lock; a failed open is not counted.
std::function<std::unique_ptr<InputDevice>()> RecordingInput::opener(RecordingInput& shared) {
  return [&shared]() -> std::unique_ptr<InputDevice> {
    std::lock_guard lock(shared.mu_);
    if (shared.open_failure_) throw InputError(*shared.open_failure_);
    ++shared.opens_;
    return std::make_unique<Forwarding>(shared);
  };
}

}  // namespace tavro_agent::platform
