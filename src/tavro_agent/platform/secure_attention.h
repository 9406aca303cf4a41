#pragma once
/// The secure attention sequence (Ctrl+Alt+Del) as only the system can raise it: sas.dll's
/// SendSAS on Windows. Other systems have no such call; the streamer presses the chord there.

#include <string>

namespace tavro_agent::platform {

/// True where send_secure_attention() exists.
bool has_secure_attention();
/// Raises the sequence. SendSAS wants TRUE when called from the user's own process and FALSE
/// from a service running as LocalSystem; this picks the one that fits the caller. Throws
/// std::runtime_error with the system's text when it fails (or where it does not exist).
void send_secure_attention();

}  // namespace tavro_agent::platform
