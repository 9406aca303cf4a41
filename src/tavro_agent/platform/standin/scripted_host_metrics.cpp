/*
 * Serves readings from public members a test fills in. Only processes() locks, because it advances
 * a cursor; the other readings throw std::runtime_error whenever their error member is set.
 */
#include "tavro_agent/platform/standin/scripted_host_metrics.h"

#include <stdexcept>

namespace tavro_agent::platform {
namespace {

void fail_if(const std::optional<std::string>& error) {
  if (error) throw std::runtime_error(*error);
}

}  // namespace

std::vector<ProcessSample> ScriptedHostMetrics::processes() {
  std::lock_guard<std::mutex> lock(mu_);
  if (snapshots.empty()) return {};
  // The index is clamped to the last snapshot: with two snapshots the calls return 0, 1, 1, 1 and
  // so on.
  size_t i = std::min(next_, snapshots.size() - 1);
  ++next_;
  return snapshots[i];
}

SensorGroups<TemperatureReading> ScriptedHostMetrics::temperatures() {
  fail_if(temps_error);
  return temps;
}

SensorGroups<FanReading> ScriptedHostMetrics::fans() {
  fail_if(fans_error);
  return fan_readings;
}

std::optional<Battery> ScriptedHostMetrics::battery() {
  fail_if(battery_error);
  return bat;
}

}  // namespace tavro_agent::platform
