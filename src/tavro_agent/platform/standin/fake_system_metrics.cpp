#include "tavro_agent/platform/standin/fake_system_metrics.h"

namespace tavro_agent::platform {

void FakeSystemMetrics::add_partition(Partition p, DiskUsage usage, Failure failure) {
  std::lock_guard<std::mutex> lock(mu_);
  usage_[p.mountpoint] = {usage, failure};
  partitions_.push_back(std::move(p));
}

MemoryInfo FakeSystemMetrics::memory() {
  if (fail_memory) throw std::runtime_error("memory reading failed");
  return memory_info;
}

std::vector<Partition> FakeSystemMetrics::partitions() {
  std::lock_guard<std::mutex> lock(mu_);
  return partitions_;
}

DiskUsage FakeSystemMetrics::disk_usage(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = usage_.find(mountpoint);
  if (it == usage_.end()) throw std::runtime_error(mountpoint + ": No such file or directory");
  if (it->second.second == Failure::Permission)
    throw PermissionDenied(mountpoint + ": Permission denied");
  if (it->second.second == Failure::Other)
    throw std::runtime_error(mountpoint + ": Input/output error");
  return it->second.first;
}

double FakeSystemMetrics::cpu_percent(std::chrono::milliseconds) { return cpu; }

}  // namespace tavro_agent::platform
