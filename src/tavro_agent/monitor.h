#pragma once
/// MetricsReporter: posts a small health summary of the machine (CPU, memory and disk use,
/// uptime and, on Windows, antivirus state) to the backend every interval, on a thread of
/// its own. Posts are fire-and-forget: a failure is logged and the next interval tried.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tavro_agent/base/json.h"

namespace tavro_agent {

class MetricsReporter {
 public:
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::seconds kPostTimeout{20};
  static constexpr int64_t kDefaultInterval = 300;
  static constexpr int64_t kMinInterval = 60;

  /// Nothing runs yet. `interval_seconds` is cut to whole seconds and raised to 60.
  MetricsReporter(std::string base_url, std::string token, std::string machine_id,
                  double interval_seconds = kDefaultInterval);
  /// Stops the thread; it is not waited for (it ends within its wait or after its post).
  ~MetricsReporter();
  MetricsReporter(const MetricsReporter&) = delete;
  MetricsReporter& operator=(const MetricsReporter&) = delete;

  /// Starts the reporting thread unless one is alive: wait 5 s, then post and wait the
  /// interval until stopped.
  void start();
  /// Sets the stop event (never cleared): a stopped reporter is not started again.
  void stop();
  /// Waits for the reporting thread to end (after stop); true when it has.
  bool join(std::chrono::milliseconds limit);

  /// One metrics record; every reading guarded by itself (a failing one is left out); empty
  /// when the system-metrics facility is not available here.
  static base::Json collect_metrics();
  /// Collects, adds machine_id and posts once; an empty record posts nothing.
  void post_once();

  int64_t interval() const;
  const std::string& base_url() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// `av_enabled` from the AntiVirusProduct instances of root\SecurityCenter2: false with none;
/// true when one productState (read as an integer) has the enabled bit 0x1000; instances
/// whose state is not an integer are skipped.
bool antivirus_enabled(const std::vector<base::Json>& products);

}  // namespace tavro_agent
