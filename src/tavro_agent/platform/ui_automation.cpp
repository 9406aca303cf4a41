/*
 * Keeps one lazily created UiAutomation client for the whole process behind a mutex. A test scope
 * swaps the stored client for its own and puts the previous one back when it is destroyed.
 */
#include "tavro_agent/platform/ui_automation.h"

#include <mutex>
#include <utility>

#include "tavro_agent/platform/accessibility_native.h"

namespace tavro_agent::platform {
namespace {

std::mutex g_mu;
std::shared_ptr<UiAutomation>& instance() {
  static std::shared_ptr<UiAutomation> i;
  return i;
}

}  // namespace

std::shared_ptr<UiAutomation> ui_automation() {
  std::lock_guard lock(g_mu);
  // A scope that installed nullptr gets a native client created here on the next call.
  if (!instance()) instance() = make_native_ui_automation();
  return instance();
}

ScopedUiAutomationForTesting::ScopedUiAutomationForTesting(std::shared_ptr<UiAutomation> i) {
  std::lock_guard lock(g_mu);
  previous_ = std::exchange(instance(), std::move(i));
}

ScopedUiAutomationForTesting::~ScopedUiAutomationForTesting() {
  std::lock_guard lock(g_mu);
  instance() = std::move(previous_);
}

}  // namespace tavro_agent::platform
