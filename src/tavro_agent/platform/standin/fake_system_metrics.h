#pragma once
/// Stand-in for the system-metrics facility: readings set by the test, per-mount failures.

#include <map>
#include <mutex>
#include <optional>

#include "tavro_agent/platform/system_metrics.h"

namespace tavro_agent::platform {

class FakeSystemMetrics : public SystemMetrics {
 public:
  enum class Failure { None, Permission, Other };

  MemoryInfo memory_info;
  double cpu = 0;
  double boot = 0;
  bool fail_memory = false;

  /// Lists a partition; `failure` makes its usage read throw.
  void add_partition(Partition p, DiskUsage usage, Failure failure = Failure::None);

  MemoryInfo memory() override;
  std::vector<Partition> partitions() override;
  DiskUsage disk_usage(const std::string& mountpoint) override;
  double cpu_percent(std::chrono::milliseconds interval) override;
  double boot_time() override { return boot; }

 private:
  std::mutex mu_;
  std::vector<Partition> partitions_;
  std::map<std::string, std::pair<DiskUsage, Failure>> usage_;
};

}  // namespace tavro_agent::platform
