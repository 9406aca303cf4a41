#pragma once
/// A port on 127.0.0.1 for a local server the agent starts (its browser driver).

#include <cstdint>

namespace tavro_agent::platform {

/// A port that nothing listened on a moment ago (the system picks it). Another program may
/// take it before ours binds it, so the caller retries on a bind failure. Throws
/// std::system_error when no socket can be made.
uint16_t free_loopback_port();

}  // namespace tavro_agent::platform
