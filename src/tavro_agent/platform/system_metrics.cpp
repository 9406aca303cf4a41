/*
 * Hands out the process's SystemMetrics: the per-OS native one, unless a test scope has installed
 * an override, which may itself be nullptr. Scopes nest by saving and restoring both the pointer
 * and the overridden flag.
 */
#include "tavro_agent/platform/system_metrics.h"

#include <atomic>

namespace tavro_agent::platform {

SystemMetrics* native_system_metrics();  // defined per OS

namespace {
std::atomic<SystemMetrics*> g_override{nullptr};
std::atomic<bool> g_overridden{false};
}  // namespace

SystemMetrics* system_metrics() {
  if (g_overridden.load()) return g_override.load();
  return native_system_metrics();
}

ScopedSystemMetricsForTesting::ScopedSystemMetricsForTesting(SystemMetrics* m)
    : previous_(g_override.exchange(m)) {
  was_overridden_ = g_overridden.exchange(true);
}
ScopedSystemMetricsForTesting::~ScopedSystemMetricsForTesting() {
  g_override.store(previous_);
  g_overridden.store(was_overridden_);
}

}  // namespace tavro_agent::platform
