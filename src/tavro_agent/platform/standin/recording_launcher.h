#pragma once
/// A launcher that starts nothing: it records every request and answers a made-up process
/// id, or fails as told.

#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "tavro_agent/platform/launcher.h"

namespace tavro_agent::platform {

class RecordingLauncher : public Launcher {
 public:
  long start(const LaunchRequest& request) override;

  /// The next `times` calls throw std::system_error with `code` (after being recorded).
  void fail_next(std::error_code code, int times = 1);
  std::vector<LaunchRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<LaunchRequest> requests_;
  std::error_code failure_;
  int failures_left_ = 0;
  long next_pid_ = 40000;
};

}  // namespace tavro_agent::platform
