#pragma once
/// Readings of the system-metrics facility beyond memory, CPU use and partitions
/// (system_metrics.h): processor counts, the process table, sensors and the battery.
/// Linux reads /proc, /sys and libsensors; Windows the process and power APIs; macOS
/// libproc and IOKit. Tests replace it with standin/scripted_host_metrics.h.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro_agent::platform {

struct CpuCounts {
  std::optional<int> physical;  ///< nullopt where the platform cannot tell
  std::optional<int> logical;
};

/// One process as one walk saw it; CPU time and memory are absent when they cannot be read.
struct ProcessSample {
  int64_t pid = 0;
  std::string name;  ///< may be empty
  std::string user;  ///< empty when the owner cannot be read
  std::optional<double> cpu_seconds;  ///< user + system time so far
  std::optional<uint64_t> rss_bytes;
  /// When the process started, in a unit of the platform's own: with the pid it tells a
  /// process from a later one that reuses the pid.
  uint64_t start_ticks = 0;
};

struct TemperatureReading {
  std::string label;
  double current = 0.0;  ///< degrees Celsius
  std::optional<double> high;
  std::optional<double> critical;
};

struct FanReading {
  std::string label;
  double current = 0.0;  ///< revolutions per minute
};

/// Chip (controller) name -> its readings, in the order the system reports the chips.
template <typename T>
using SensorGroups = std::vector<std::pair<std::string, std::vector<T>>>;

struct Battery {
  double percent = 0.0;
  std::optional<bool> plugged;  ///< nullopt where the system cannot tell
};

/// Failures are exceptions (std::runtime_error and kin); callers choose what to guard.
class HostMetrics {
 public:
  virtual ~HostMetrics() = default;
  /// The name of the facility the sensor readings come from (shown in the sensor note).
  virtual std::string sensors_facility() const = 0;
  virtual CpuCounts cpu_counts() = 0;
  /// Every process once; those that vanish or refuse access during the walk are left out.
  virtual std::vector<ProcessSample> processes() = 0;
  /// Empty where the platform offers no such sensors.
  virtual SensorGroups<TemperatureReading> temperatures() = 0;
  virtual SensorGroups<FanReading> fans() = 0;
  /// nullopt when the machine has no battery; throws when one exists but cannot be read.
  virtual std::optional<Battery> battery() = 0;
};

/// The process's facility.
HostMetrics& host_metrics();

/// The native implementation of this OS (defined once per OS).
HostMetrics& native_host_metrics();

class ScopedHostMetricsForTesting {
 public:
  explicit ScopedHostMetricsForTesting(HostMetrics& metrics);
  ~ScopedHostMetricsForTesting();
  ScopedHostMetricsForTesting(const ScopedHostMetricsForTesting&) = delete;
  ScopedHostMetricsForTesting& operator=(const ScopedHostMetricsForTesting&) = delete;

 private:
  HostMetrics* previous_;
};

}  // namespace tavro_agent::platform
