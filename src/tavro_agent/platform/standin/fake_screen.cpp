#include "tavro_agent/platform/standin/fake_screen.h"

namespace tavro_agent::platform {
namespace {

class Forwarding : public Screen {
 public:
  explicit Forwarding(FakeScreen& target) : target_(target) {}
  std::vector<Rect> monitors() override { return target_.monitors(); }
  void grab(const Rect& area, Image& into) override { target_.grab(area, into); }

 private:
  FakeScreen& target_;
};

}  // namespace

FakeScreen::FakeScreen()
    : monitors_{{0, 0, 1920, 1080}}, paint_([](int x, int y) {
        return static_cast<uint32_t>(((x & 0xFF) << 16) | ((y & 0xFF) << 8) | 0x40);
      }) {}

void FakeScreen::set_monitors(std::vector<Rect> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}
void FakeScreen::set_painter(Painter paint) {
  std::lock_guard lock(mu_);
  paint_ = std::move(paint);
}
void FakeScreen::set_scale(int scale) {
  std::lock_guard lock(mu_);
  scale_ = scale < 1 ? 1 : scale;
}
void FakeScreen::set_monitor_scale(size_t monitor, int scale) {
  std::lock_guard lock(mu_);
  monitor_scales_[monitor] = scale < 1 ? 1 : scale;
}
void FakeScreen::fail_grabs(int count, std::string message) {
  std::lock_guard lock(mu_);
  failing_grabs_ = count;
  grab_message_ = std::move(message);
}
void FakeScreen::fail_monitors(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  monitors_failure_ = std::move(message);
}
void FakeScreen::fail_open(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  open_failure_ = std::move(message);
}

std::vector<Rect> FakeScreen::grabs() const {
  std::lock_guard lock(mu_);
  return grabs_;
}
int FakeScreen::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<Rect> FakeScreen::monitors() {
  std::lock_guard lock(mu_);
  if (monitors_failure_) throw ScreenError(*monitors_failure_);
  return monitors_;
}

void FakeScreen::grab(const Rect& area, Image& into) {
  std::lock_guard lock(mu_);
  grabs_.push_back(area);
  if (failing_grabs_ > 0) {
    --failing_grabs_;
    throw ScreenError(grab_message_);
  }
  if (area.width <= 0 || area.height <= 0) throw ScreenError("area de captura vacia");
  int scale = scale_;
  for (auto [index, s] : monitor_scales_) {
    if (index >= monitors_.size()) continue;
    const Rect& m = monitors_[index];
    if (area.left >= m.left && area.left < m.left + m.width && area.top >= m.top &&
        area.top < m.top + m.height) {
      scale = s;
    }
  }
  into.reset(area.width * scale, area.height * scale, PixelFormat::bgrx);
  for (int y = 0; y < into.height; ++y) {
    uint8_t* row = into.data.data() + into.stride * static_cast<size_t>(y);
    for (int x = 0; x < into.width; ++x) {
      uint32_t c = paint_(area.left + x / scale, area.top + y / scale);
      row[4 * x] = static_cast<uint8_t>(c);
      row[4 * x + 1] = static_cast<uint8_t>(c >> 8);
      row[4 * x + 2] = static_cast<uint8_t>(c >> 16);
      row[4 * x + 3] = 0;
    }
  }
}

std::function<std::unique_ptr<Screen>()> FakeScreen::opener(FakeScreen& shared) {
  return [&shared]() -> std::unique_ptr<Screen> {
    std::lock_guard lock(shared.mu_);
    if (shared.open_failure_) throw ScreenError(*shared.open_failure_);
    ++shared.opens_;
    return std::make_unique<Forwarding>(shared);
  };
}

}  // namespace tavro_agent::platform
