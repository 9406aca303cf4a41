#pragma once
// The D-Bus side of the AT-SPI2 client: where the accessibility bus is and whether it answers,
// and the desktop's accessibility switch, each over a private connection with a time limit.

#include <optional>
#include <string>

namespace tavro_agent::platform::atspi_bus {

/// "Accesibilidad no disponible en este escritorio ({reason})".
std::string unavailable_text(const std::string& reason);

/// The session bus's address as libdbus finds it (DBUS_SESSION_BUS_ADDRESS, else the user's
/// bus socket under XDG_RUNTIME_DIR); "" when there is none.
std::string session_bus_address();

/// Checks that the accessibility bus answers, found in libatspi's own order
/// (AT_SPI_BUS_ADDRESS, the X root window's AT_SPI_BUS, then the session bus's org.a11y.Bus),
/// so that libatspi, which aborts the process without one, is started only when it can
/// connect. Throws UiAutomationError with unavailable_text().
void check_accessibility_bus(int limit_ms);

/// org.a11y.Status.IsEnabled on the session bus; none when it cannot be read.
std::optional<bool> accessibility_switch(int limit_ms);
/// Sets it; false when that failed.
bool set_accessibility_switch(bool on, int limit_ms);

/// libdbus ends the process when a shared connection sees its bus go away, and libatspi asks
/// the session bus through the shared one: that connection is made to leave the process be.
void keep_process_on_session_bus_loss();

}  // namespace tavro_agent::platform::atspi_bus
