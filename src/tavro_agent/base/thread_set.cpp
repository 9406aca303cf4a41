/*
 * Runs jobs on worker threads, which are kept alive for up to keep_idle_ after each job to pick up
 * more. spawn hands a job to a waiting worker through jobs_, or starts a new thread, and it also
 * joins workers that have already finished. join_all closes the set and joins every thread.
 * run_logged keeps any exception from a job from escaping its thread.
 */
#include "tavro_agent/base/thread_set.h"

#include "tavro_agent/base/logging.h"

namespace tavro_agent::base {

// Any exception from the job is logged under the component's logger and never leaves this
// function.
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
  // The threads are moved out under the lock and then joined without it, because workers need mu_
  // to finish.
  std::list<Entry> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    all.swap(threads_);
  }
  cv_.notify_all();
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Clearing closing_ lets the set accept and keep workers again after a join.
  closing_ = false;
}

void ThreadSet::work(Entry* self, std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    lock.unlock();
    run_logged(job, component_);
    job = nullptr;
    lock.lock();
    ++idle_;
    // The wait ends when a job is queued, when the set is closing, or after keep_idle_. A worker
    // leaves only when no job is queued, so queued jobs still run during join_all.
    cv_.wait_for(lock, keep_idle_, [&] { return !jobs_.empty() || closing_; });
    --idle_;
    if (jobs_.empty()) break;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // This marks the entry so that a later spawn joins the thread and removes the entry.
  self->done = true;
}

void ThreadSet::spawn(std::function<void()> job) {
  std::list<Entry> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      // splice moves the node without copying or invalidating it, so the thread can be joined
      // after the lock is released.
      if (it->done) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    // A job is queued only when more workers are waiting than there are queued jobs. For example,
    // with 2 idle workers and 1 queued job, the new job is queued. With 1 idle worker and 1 queued
    // job, a new thread starts.
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
    } else {
      threads_.emplace_back();
      // std::list keeps this address valid while other entries are added or spliced away.
      Entry* e = &threads_.back();
      e->thread = std::thread([this, e, job = std::move(job)]() mutable { work(e, std::move(job)); });
    }
  }
  for (auto& e : finished) e.thread.join();
}

}  // namespace tavro_agent::base
