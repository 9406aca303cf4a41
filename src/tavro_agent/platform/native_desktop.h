#pragma once
// The per-system halves of the screen, input and clipboard facilities: each system's files
// define these, and the portable factories call them unless a test put something in their place.

#include <memory>
#include <vector>

#include "tavro_agent/platform/clipboard.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/screen.h"

namespace tavro_agent::platform {

std::unique_ptr<Screen> open_native_screen();
std::unique_ptr<InputDevice> open_native_input_device();
/// One monitor as a system lists it.
struct ListedMonitor {
  Rect area;
  bool primary = false;
};
/// The monitors with the first one marked primary moved to the front, the others in the
/// system's order; empty areas dropped.
std::vector<Rect> primary_first(const std::vector<ListedMonitor>& listed);

/// The process's own clipboard object (created on first use, lives until exit).
Clipboard& native_clipboard();

}  // namespace tavro_agent::platform
