#pragma once
/// Stopping a foreground role from the keyboard or the system: SIGINT and SIGTERM on POSIX,
/// Ctrl+C, Ctrl+Break and console close on Windows.

#include <functional>

namespace tavro_agent::base {

/// While it lives, the first interrupt calls `on_interrupt` once, on a thread of the guard's
/// own (never inside a signal handler); later interrupts are ignored until the guard goes.
/// One guard at a time per process.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void()> on_interrupt);
  /// Restores the previous handling and waits for the guard's thread.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace tavro_agent::base
