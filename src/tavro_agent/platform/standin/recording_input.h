#pragma once
/// Stand-in for the input device: records every device call in order as a readable line
/// ("move 10,20", "button left down", "wheel -3", "key ctrl down", "text Hola"), keeps the
/// pointer where it was moved, and fails a chosen call on demand. Thread-safe; `opener` lets
/// open_input_device() hand out devices that all record here.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/platform/input.h"

namespace tavro_agent::platform {

class RecordingInput : public InputDevice {
 public:
  RecordingInput() = default;

  void set_screen(Size size, Point origin = {});
  void set_pointer(Point p);
  /// Every call recorded as `call` throws InputError(message) (recorded with " (fallo)").
  void fail_on(std::string call, std::string message = "fallo simulado");
  /// pointer() and screen_size() throw while set (a lost display).
  void fail_queries(bool on);
  /// open_input_device() through `opener` throws InputError while set.
  void fail_open(std::optional<std::string> message);

  std::vector<std::string> calls() const;
  void clear();
  int opens() const;

  Size screen_size() override;
  Point primary_origin() override;
  Point pointer() override;
  void move(Point to) override;
  void button(MouseButton b, bool down) override;
  void wheel(int steps) override;
  void key(const Key& key, bool down) override;
  void type_text(std::string_view text, double interval) override;

  /// For ScopedInputDeviceForTesting: each call opens a device that forwards to `shared`.
  static std::function<std::unique_ptr<InputDevice>()> opener(RecordingInput& shared);

 private:
  void record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  Size size_{1920, 1080};
  Point origin_;
  Point pointer_{960, 540};
  std::vector<std::pair<std::string, std::string>> failures_;
  bool fail_queries_ = false;
  std::optional<std::string> open_failure_;
  int opens_ = 0;
};

/// The name a recorded call gives a button: "left", "right", "middle".
std::string_view button_name(MouseButton b);

}  // namespace tavro_agent::platform
