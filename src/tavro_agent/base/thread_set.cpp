#include "tavro_agent/base/thread_set.h"

#include "tavro_agent/base/logging.h"

namespace tavro_agent::base {

void run_logged(const std::function<void()>& job, const std::string& component) {
  try {
    job();
  } catch (const std::exception& e) {
    logger(component)->error("task failed\n{}", describe_exception(e));
  } catch (...) {
    logger(component)->error("task failed\n{}", describe_current_exception());
  }
}

ThreadSet::~ThreadSet() { join_all(); }

void ThreadSet::join_all() {
  std::list<Entry> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(threads_);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

void ThreadSet::spawn(std::function<void()> job) {
  std::list<Entry> finished;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      auto next = std::next(it);
      finished.splice(finished.end(), threads_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  // `done` is only read after the thread has set it, under this lock.
  threads_.push_back(Entry{std::thread([this, job = std::move(job), done] {
                             run_logged(job, component_);
                             std::lock_guard<std::mutex> l(mu_);
                             *done = true;
                           }),
                           done});
  for (auto& e : finished) e.thread.join();
}

}  // namespace tavro_agent::base
