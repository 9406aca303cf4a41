/*
 * Provides the production clock, backed by std::chrono::steady_clock, and the test clock
 * ManualClock, whose time moves only through advance or an auto-advancing sleep. Every ManualClock
 * sleep goes through sleep_locked, which records the requested length and then either returns at
 * once or blocks on cv_ until time reaches the deadline or the token fires. The same condition
 * variable is notified on each change, so the test helpers waiting for sleep and sleeper counts
 * wake too.
 */
#include "tavro_agent/base/clock.h"

namespace tavro_agent::base {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(TimePoint deadline, const CancellationToken& wake) override {
    while (true) {
      auto left = deadline - std::chrono::steady_clock::now();
      // A deadline already reached reports the token's state as it stands, without waiting.
      if (left <= std::chrono::steady_clock::duration::zero()) return wake.cancelled();
      // Round up so that a sleep never ends before its deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
      // A timed-out wait loops back and recomputes what is left, so the call returns false only
      // once the steady clock has reached the deadline.
      if (wake.wait_for(ms)) return true;
    }
  }
};

}  // namespace

Clock& Clock::steady() {
  static SteadyClock clock;
  return clock;
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool ManualClock::sleep_until(TimePoint deadline, const CancellationToken& wake) {
  std::unique_lock<std::mutex> lock(mu_);
  return sleep_locked(lock, deadline, wake);
}

bool ManualClock::sleep_for(std::chrono::milliseconds d, const CancellationToken& wake) {
  std::unique_lock<std::mutex> lock(mu_);
  return sleep_locked(lock, now_ + d, wake);
}

bool ManualClock::sleep_locked(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                               const CancellationToken& wake) {
  // A deadline already passed records a zero-length sleep; recording comes before the cancellation
  // check, so a sleep that returns at once is still counted.
  sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline > now_ ? deadline - now_ : TimePoint::duration::zero()));
  cv_.notify_all();
  if (wake.cancelled()) return true;
  if (auto_advance_) {
    // Auto-advance never moves time backwards for a deadline in the past.
    if (deadline > now_) now_ = deadline;
    cv_.notify_all();
    return false;
  }
  // The token's callback takes our lock, so it is registered with the lock released.
  lock.unlock();
  size_t cb = wake.on_cancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  // Raised only after the callback is registered, so a test that sees the sleeper can cancel the
  // token or advance the clock and be sure the waiter wakes.
  ++sleeping_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline || wake.cancelled(); });
  --sleeping_;
  // Woken means time did not reach the deadline, so a cancel arriving together with an advance
  // past the deadline reports a timeout.
  const bool woken = now_ < deadline;
  lock.unlock();
  wake.remove_callback(cb);
  return woken;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  cv_.notify_all();
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

size_t ManualClock::sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeping_;
}

bool ManualClock::wait_for_sleeps(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
}

bool ManualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleeping_ >= n; });
}

}  // namespace tavro_agent::base
