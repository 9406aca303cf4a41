#include "tavro_agent/base/cancellation.h"

namespace tavro_agent::base {

void CancellationToken::cancel() const {
  std::vector<std::pair<size_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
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
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

bool CancellationToken::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [this] { return state_->cancelled; });
}

}  // namespace tavro_agent::base
