#include "tavro_agent/base/cancellation.h"

namespace tavro_agent::base {

// A callback that `cancel` has taken stays in the list, its function emptied, until it has
// returned: `remove_callback` waits for that, so whoever removes a callback may free what the
// callback uses (a waiter woken early frees its one-shot while the callback still abandons it).
// A callback must therefore not remove itself.
void CancellationToken::cancel() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  state_->cv.notify_all();
  for (;;) {
    size_t id = 0;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      for (auto& entry : state_->callbacks) {
        if (entry.second) {
          id = entry.first;
          fn = std::move(entry.second);
          entry.second = nullptr;
          break;
        }
      }
    }
    if (!fn) return;
    struct Finished {
      State& s;
      size_t id;
      ~Finished() {
        {
          std::lock_guard<std::mutex> lock(s.mu);
          auto& cbs = s.callbacks;
          for (auto it = cbs.begin(); it != cbs.end(); ++it) {
            if (it->first == id) {
              cbs.erase(it);
              break;
            }
          }
        }
        s.cv.notify_all();
      }
    } finished{*state_, id};
    fn();
  }
}

bool CancellationToken::cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

size_t CancellationToken::on_cancel(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return 0;
  }
  size_t id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void CancellationToken::remove_callback(size_t id) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  auto& cbs = state_->callbacks;
  auto find = [&] {
    auto it = cbs.begin();
    while (it != cbs.end() && it->first != id) ++it;
    return it;
  };
  auto it = find();
  if (it == cbs.end()) return;
  if (it->second) {
    cbs.erase(it);
    return;
  }
  state_->cv.wait(lock, [&] { return find() == cbs.end(); });
}

bool CancellationToken::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [this] { return state_->cancelled; });
}

}  // namespace tavro_agent::base
