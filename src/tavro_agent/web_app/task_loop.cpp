#include "tavro_agent/web_app/task_loop.h"

namespace tavro_agent::web_app {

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
    base::run_logged(job, "web");
  }
}

}  // namespace tavro_agent::web_app
