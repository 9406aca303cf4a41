#pragma once
/// Stand-in for the screen-capture facility: monitors and pixels set by the test, failures on
/// demand, and a record of every grab. Thread-safe; `opener` lets open_screen() hand out
/// devices that all share this one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::platform {

class FakeScreen : public Screen {
 public:
  /// The colour at a virtual-desktop point as 0xRRGGBB.
  using Painter = std::function<uint32_t(int x, int y)>;

  FakeScreen();

  /// The monitors in the order monitors() returns them (primary first, as a real one does).
  void set_monitors(std::vector<Rect> monitors);
  void set_painter(Painter paint);
  /// Device pixels per listed pixel (2 for a high-density display).
  void set_scale(int scale);
  /// The same for one monitor only (0-based, in the order set), beside others of another
  /// density; a grab takes the scale of the monitor holding its top-left corner.
  void set_monitor_scale(size_t monitor, int scale);
  /// The next `count` grabs throw ScreenError(message).
  void fail_grabs(int count, std::string message = "captura simulada fallida");
  /// Every monitors() call throws while set.
  void fail_monitors(std::optional<std::string> message);
  /// open_screen() through `opener` throws ScreenError while set.
  void fail_open(std::optional<std::string> message);

  /// Every area grabbed so far, in order, and how many screens were opened through `opener`.
  std::vector<Rect> grabs() const;
  int opens() const;

  std::vector<Rect> monitors() override;
  void grab(const Rect& area, Image& into) override;

  /// For ScopedScreenForTesting: each call opens a screen that forwards to `shared`.
  static std::function<std::unique_ptr<Screen>()> opener(FakeScreen& shared);

 private:
  mutable std::mutex mu_;
  std::vector<Rect> monitors_;
  Painter paint_;
  int scale_ = 1;
  std::map<size_t, int> monitor_scales_;
  int failing_grabs_ = 0;
  std::string grab_message_;
  std::optional<std::string> monitors_failure_;
  std::optional<std::string> open_failure_;
  std::vector<Rect> grabs_;
  int opens_ = 0;
};

}  // namespace tavro_agent::platform
