#pragma once
/// The operator's input events applied to this machine: members read by the argument
/// conversion rules, pointer fractions mapped onto the monitor last streamed (clamped inside
/// it), keys, chords and text through the input facility, Ctrl+Alt+Del through the system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/screen.h"

namespace tavro_agent::remote {

/// The pixel at fractions (`nx`, `ny`) of `monitor`, truncated toward zero and kept inside it:
/// 1.0 would be one pixel past the edge, larger fractions on the next monitor.
platform::Point map_pointer(const platform::Rect& monitor, double nx, double ny);

/// Wheel steps one event may ask for; larger amounts are cut to this.
inline constexpr int kMaxWheelSteps = 50;

class RemoteInput {
 public:
  using OpenDevice = std::function<std::unique_ptr<platform::InputDevice>()>;
  /// Nothing is opened here: the device is opened on the first event, and again after a
  /// failure that lost it.
  explicit RemoteInput(OpenDevice open = platform::open_input_device,
                       base::Clock& clock = base::Clock::steady());
  ~RemoteInput();

  /// Applies one event; `geometry` is the monitor of the last frame (none before the first).
  /// Unknown kinds and events that cannot apply are ignored; failures are logged as
  /// "handle_input fallo: ..." and never thrown.
  void apply(const base::Json& event, const std::optional<platform::Rect>& geometry);

 private:
  platform::InputActions* actions();
  void apply_key(const base::Json& event, platform::InputActions& act);

  OpenDevice open_;
  base::Clock& clock_;
  std::unique_ptr<platform::InputDevice> device_;
  std::unique_ptr<platform::InputActions> actions_;
  bool corner_abort_off_ = false;
};

}  // namespace tavro_agent::remote
