#pragma once
/// The capture behind `gui_screenshot` and the numbered marks: one monitor grabbed in device
/// pixels, brought to its logical size and to at most 2560 pixels of width with Lanczos, and
/// encoded as PNG, with the Capture that maps the image back to screen coordinates.

#include <string>
#include <vector>

#include "tavro_agent/platform/screen.h"
#include "tavro_agent/tools/gui_session.h"

namespace tavro_agent::tools::gui {

inline constexpr int kMaxImageWidth = 2560;

struct CapturedImage {
  platform::Image rgb;  ///< the image sent to the model, RGB
  std::string png;      ///< its PNG bytes
  gui_session::Capture capture;
};

/// Captures monitor `monitor_index` (1-based; 0 or less gives 1, too large the last). Opens
/// and closes its own screen and input device; the grab's memory is kept for the next call.
/// Any thread. Throws platform::ScreenError / platform::InputError with their texts.
CapturedImage capture_png(int monitor_index = 1);

/// Gives back the memory kept for the next capture (the grab's buffer, the screen's shared
/// segment): the automation session ended, and an agent that is left running all day should
/// not hold a 4K grab it no longer needs.
void release_capture_memory();

/// The monitors in logical screen coordinates, primary first; monitor 1's size is the input
/// facility's primary size (on X11 the root spans every monitor, so the device's own size
/// would be wrong for monitor 1). Throws like capture_png.
std::vector<platform::Rect> logical_monitors();

}  // namespace tavro_agent::tools::gui
