#pragma once
/// The one clock that every long wait goes through (back-off sleeps, approval waits, polls):
/// the steady clock in production, a manual clock in tests, so timing rules are tested
/// exactly and without real waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "tavro_agent/base/cancellation.h"

namespace tavro_agent::base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  /// Blocks until `deadline` or until `wake` fires; true when woken by `wake`.
  virtual bool sleep_until(TimePoint deadline, const CancellationToken& wake) = 0;
  virtual bool sleep_for(std::chrono::milliseconds d, const CancellationToken& wake) {
    return sleep_until(now() + d, wake);
  }

  /// The process's steady clock.
  static Clock& steady();
};

/// A clock that moves only when told to. Each sleep is recorded (its length from the time it
/// began). With `auto_advance`, a sleep moves the clock to its deadline and returns at once,
/// which lets a retry schedule run at full speed while its sleeps are still recorded.
class ManualClock : public Clock {
 public:
  explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}

  TimePoint now() const override;
  bool sleep_until(TimePoint deadline, const CancellationToken& wake) override;
  /// Takes its deadline from the clock's time under the same lock that records the sleep, so
  /// an advance from another thread cannot slip in between and shorten what is recorded.
  bool sleep_for(std::chrono::milliseconds d, const CancellationToken& wake) override;

  void advance(std::chrono::milliseconds d);
  /// The length of every sleep begun so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;
  /// Threads blocked in a sleep right now.
  size_t sleepers() const;
  /// Waits (in real time, up to `limit`) until at least `n` sleeps have begun in all; true
  /// when they have.
  bool wait_for_sleeps(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  /// Waits (in real time) until at least `n` threads are asleep.
  bool wait_for_sleepers(size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  bool sleep_locked(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                    const CancellationToken& wake);

  const bool auto_advance_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_{};
  size_t sleeping_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tavro_agent::base

namespace tavro_agent::base {

/// Waits for a one-shot on `clock` for at most `timeout`: nullopt when it timed out, was
/// abandoned, or `token` fired (which abandons it).
template <typename T>
std::optional<T> wait_on(OneShot<T>& shot, Clock& clock, std::chrono::milliseconds timeout,
                         const CancellationToken* token = nullptr) {
  size_t cb = 0;
  if (token) cb = token->on_cancel([&shot] { shot.abandon(); });
  clock.sleep_for(timeout, shot.done());
  if (token) token->remove_callback(cb);
  return shot.peek();
}

}  // namespace tavro_agent::base
