/*
 * Holds the process-wide accessibility object under one mutex. The first call creates the native
 * one, and a test scope can swap in another until it ends.
 */
#include "tavro_agent/platform/mac_accessibility.h"

#include <mutex>
#include <utility>

#include "tavro_agent/platform/accessibility_native.h"

namespace tavro_agent::platform {
namespace {

std::mutex g_mu;
std::shared_ptr<MacAccessibility>& instance() {
  static std::shared_ptr<MacAccessibility> i;
  return i;
}

}  // namespace

std::shared_ptr<MacAccessibility> mac_accessibility() {
  std::lock_guard lock(g_mu);
  if (!instance()) instance() = make_native_mac_accessibility();
  return instance();
}

ScopedMacAccessibilityForTesting::ScopedMacAccessibilityForTesting(
    std::shared_ptr<MacAccessibility> i) {
  std::lock_guard lock(g_mu);
  previous_ = std::exchange(instance(), std::move(i));
}

ScopedMacAccessibilityForTesting::~ScopedMacAccessibilityForTesting() {
  std::lock_guard lock(g_mu);
  // previous_ may be null; the next call then creates the native instance afresh.
  instance() = std::move(previous_);
}

}  // namespace tavro_agent::platform
