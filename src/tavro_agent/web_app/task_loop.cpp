#include "tavro_agent/web_app/task_loop.h"

#include "tavro_agent/base/logging.h"

namespace tavro_agent::web_app {

namespace {
void run_logged(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    base::logger("web")->error("task failed\n{}", base::describe_exception(e));
  } catch (...) {
    base::logger("web")->error("task failed\n{}", base::describe_current_exception());
  }
}
}  // namespace

TaskLoop::TaskLoop() : thread_([this] { run(); }) {}

TaskLoop::~TaskLoop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TaskLoop::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void TaskLoop::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_logged(job);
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
                             run_logged(job);
                             std::lock_guard<std::mutex> l(mu_);
                             *done = true;
                           }),
                           done});
  for (auto& e : finished) e.thread.join();
}

}  // namespace tavro_agent::web_app
