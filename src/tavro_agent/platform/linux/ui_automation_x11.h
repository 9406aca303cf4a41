#pragma once
// The X11 side of the AT-SPI2 client: the accessibility bus address that the bus launcher
// publishes on the root window, and bringing an application's window to the foreground.

#include <optional>
#include <string>

namespace tavro_agent::platform::atspi_x11 {

/// The root window's AT_SPI_BUS property of the display in DISPLAY; none without a display or
/// without the property.
std::optional<std::string> accessibility_bus_property();

/// Asks for the viewable top-level window of process `pid` titled `title` (the only viewable
/// one of that process when none has that title) to become the active one: through the window
/// manager (_NET_ACTIVE_WINDOW) when one runs, else by raising it and giving it the input
/// focus. `force_focus` gives it the input focus even under a window manager. False when
/// there is no display or no such window.
bool activate_window(int pid, const std::string& title, bool force_focus);

}  // namespace tavro_agent::platform::atspi_x11
