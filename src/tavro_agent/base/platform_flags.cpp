/*
 * Reports the platform the agent was built for, or a platform that a test has substituted.
 * g_override holds -1 when there is no substitute, or an Os value otherwise. current_os, and the
 * helpers built on it, read that value on every call.
 */
#include "tavro_agent/base/platform_flags.h"

#include <atomic>

namespace tavro_agent::base {
namespace {

constexpr Os native_os() {
#if defined(_WIN32)
  return Os::Windows;
#elif defined(__APPLE__)
  return Os::MacOS;
#elif defined(__linux__)
  return Os::Linux;
#else
  return Os::Other;
#endif
}

// The value is atomic, so reads from other threads during a test's scope see either the old or the
// new platform.
std::atomic<int> g_override{-1};

}  // namespace

Os current_os() {
  int o = g_override.load(std::memory_order_relaxed);
  return o < 0 ? native_os() : static_cast<Os>(o);
}

std::string platform_id() {
  switch (current_os()) {
    case Os::Windows: return "win32";
    case Os::MacOS: return "darwin";
    case Os::Linux: return "linux";
    // An override to Os::Other on a FreeBSD build also reports "freebsd".
    default:
#if defined(__FreeBSD__)
      return "freebsd";
#else
      return "unknown";
#endif
  }
}

unsigned long create_no_window() { return is_win() ? kCreateNoWindowFlag : 0; }

// The previous value is saved and then restored on destruction, so nested scopes unwind in reverse
// order.
ScopedPlatformForTesting::ScopedPlatformForTesting(Os os)
    : previous_(g_override.exchange(static_cast<int>(os))) {}
ScopedPlatformForTesting::~ScopedPlatformForTesting() { g_override.store(previous_); }

}  // namespace tavro_agent::base
