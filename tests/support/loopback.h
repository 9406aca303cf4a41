#pragma once
// Loopback sockets for tests that play a peer themselves.

#include <cstdint>

namespace tavro_agent::testing {

/// A listening socket on 127.0.0.1 at a free port (close-on-exec); `port` receives it.
/// Throws when it cannot listen.
int listen_loopback(uint16_t& port, int backlog = 16);
/// A connected socket to 127.0.0.1:`port` (close-on-exec), or -1 when refused.
int connect_loopback(uint16_t port);
/// A port on 127.0.0.1 that nothing listens on right now.
uint16_t free_loopback_port();

}  // namespace tavro_agent::testing
