#pragma once
/// A HostMetrics whose readings a test writes into public members; a reading given an error
/// message throws std::runtime_error with it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/platform/host_metrics.h"

namespace tavro_agent::platform {

class ScriptedHostMetrics : public HostMetrics {
 public:
  std::string facility = "scripted";
  CpuCounts counts{4, 8};
  /// Each call of processes() returns the next snapshot; the last one repeats.
  std::vector<std::vector<ProcessSample>> snapshots;
  SensorGroups<TemperatureReading> temps;
  std::optional<std::string> temps_error;
  SensorGroups<FanReading> fan_readings;
  std::optional<std::string> fans_error;
  std::optional<Battery> bat;
  std::optional<std::string> battery_error;

  std::string sensors_facility() const override { return facility; }
  CpuCounts cpu_counts() override { return counts; }
  std::vector<ProcessSample> processes() override;
  SensorGroups<TemperatureReading> temperatures() override;
  SensorGroups<FanReading> fans() override;
  std::optional<Battery> battery() override;

 private:
  std::mutex mu_;
  size_t next_ = 0;
};

}  // namespace tavro_agent::platform
