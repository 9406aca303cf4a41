#pragma once
/// A thread that runs submitted jobs one after the other, and a set of owned threads for the
/// work that waits for long (the start-up, turns, the console). Both are stopped only when
/// their owner goes away; the desktop process never does that.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tavro_agent/base/thread_set.h"

namespace tavro_agent::web_app {

class TaskLoop {
 public:
  TaskLoop();
  /// Drops the jobs not yet started and joins the thread (the running job must end first).
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  /// Thread-safe; the job's exceptions are logged and swallowed.
  void post(std::function<void()> job);
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

using base::ThreadSet;

}  // namespace tavro_agent::web_app
