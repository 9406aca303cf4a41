#pragma once
/// Threads started for work that waits for long (one job each), owned by whoever started them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tavro_agent::base {

/// Runs `job`; an exception that escapes it is logged with its trace under `component`.
void run_logged(const std::function<void()>& job, const std::string& component);

/// Threads for work that waits for long, one job at a time each. A thread that finished its
/// job waits a while for the next one, so a burst of short jobs does not create a thread per
/// job; idle threads end after `keep_idle`. Every thread is joined at destruction.
class ThreadSet {
 public:
  /// `component` names the logger that records a job's escaped exception.
  explicit ThreadSet(std::string component = "web",
                     std::chrono::milliseconds keep_idle = std::chrono::seconds(30))
      : component_(std::move(component)), keep_idle_(keep_idle) {}
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  /// Runs `job` on an idle thread of the set, or on a new one.
  void spawn(std::function<void()> job);
  /// Waits for every job given so far; idle threads end.
  void join_all();
  /// Threads waiting for a job right now.
  size_t idle_threads() {
    std::lock_guard lock(mu_);
    return idle_;
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void work(Entry* self, std::function<void()> job);

  const std::string component_;
  const std::chrono::milliseconds keep_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // given to idle threads
  size_t idle_ = 0;
  bool closing_ = false;
  std::list<Entry> threads_;
};

}  // namespace tavro_agent::base
