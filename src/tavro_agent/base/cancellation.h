#pragma once
/// A cancellation token that blocking operations observe: waits wake up, HTTP transfers
/// abort, and registered callbacks run once when it fires. Never reset.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro_agent::base {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool cancelled() const;

  /// Runs `fn` when the token fires (at once if it already has). Returns an id for
  /// `remove_callback`.
  size_t on_cancel(std::function<void()> fn) const;
  void remove_callback(size_t id) const;

  /// Sleeps up to `d`; returns true when woken by cancellation.
  bool wait_for(std::chrono::milliseconds d) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    size_t next_id = 1;
    std::vector<std::pair<size_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> state_;
};

/// A one-shot value: set once, waited for by one or more threads, abandoned by a token.
template <typename T>
class OneShot {
 public:
  /// Returns false when the value had been set already (a later answer is ignored).
  bool set(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_ || abandoned_) return false;
      value_ = std::move(value);
      cv_.notify_all();
    }
    done_.cancel();
    return true;
  }
  /// Gives the wait up: waiters get nullopt and a later `set` is ignored.
  void abandon() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_ || abandoned_) return;
      abandoned_ = true;
      hook = std::move(on_abandon_);
      cv_.notify_all();
    }
    done_.cancel();
    if (hook) hook();
  }
  /// Runs once if the wait is given up before a value arrives (whoever offered the value
  /// drops its record of it). Set before the one-shot is shared.
  void on_abandon(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_abandon_ = std::move(hook);
  }
  /// Fires once a value is set or the wait is given up.
  const CancellationToken& done() const { return done_; }
  /// The value if set by now.
  std::optional<T> peek() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  /// Waits for the value; nullopt when abandoned, cancelled or timed out.
  std::optional<T> wait(const CancellationToken* token = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::hours(24 * 365)) {
    size_t cb = 0;
    if (token) cb = token->on_cancel([this] { abandon(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value() || abandoned_; });
    std::optional<T> out = abandoned_ ? std::nullopt : value_;
    lock.unlock();
    if (token) token->remove_callback(cb);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool abandoned_ = false;
  std::function<void()> on_abandon_;
  CancellationToken done_;
};

}  // namespace tavro_agent::base
