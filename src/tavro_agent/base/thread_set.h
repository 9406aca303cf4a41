#pragma once
/// Threads started for work that waits for long (one job each), owned by whoever started them.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavro_agent::base {

/// Runs `job`; an exception that escapes it is logged with its trace under `component`.
void run_logged(const std::function<void()>& job, const std::string& component);

/// Threads started for one job each; finished ones are reaped when the next one starts,
/// the rest joined at destruction.
class ThreadSet {
 public:
  /// `component` names the logger that records a job's escaped exception.
  explicit ThreadSet(std::string component = "web") : component_(std::move(component)) {}
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void spawn(std::function<void()> job);
  /// Waits for every thread started so far.
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  const std::string component_;
  std::mutex mu_;
  std::list<Entry> threads_;
};

}  // namespace tavro_agent::base
