/*
 * Records each launch request before deciding its outcome. It then either uses up one scripted
 * failure, throwing std::system_error with the program path as its text, or returns the next
 * made-up process id, counting up from 40000.
 */
#include "tavro_agent/platform/standin/recording_launcher.h"

namespace tavro_agent::platform {

long RecordingLauncher::start(const LaunchRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(request);
  if (failures_left_ > 0) {
    --failures_left_;
    throw std::system_error(failure_, request.program.string());
  }
  return next_pid_++;
}

void RecordingLauncher::fail_next(std::error_code code, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = code;
  failures_left_ = times;
}

std::vector<LaunchRequest> RecordingLauncher::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace tavro_agent::platform
