#include "tavro_agent/platform/host_metrics.h"

#include <atomic>

namespace tavro_agent::platform {
namespace {
std::atomic<HostMetrics*> g_override{nullptr};
}  // namespace

HostMetrics& host_metrics() {
  HostMetrics* m = g_override.load();
  return m ? *m : native_host_metrics();
}

ScopedHostMetricsForTesting::ScopedHostMetricsForTesting(HostMetrics& metrics)
    : previous_(g_override.load()) {
  g_override.store(&metrics);
}

ScopedHostMetricsForTesting::~ScopedHostMetricsForTesting() { g_override.store(previous_); }

}  // namespace tavro_agent::platform
