#include "tavro_agent/platform/wmi.h"

#include <atomic>

namespace tavro_agent::platform {

Wmi& native_wmi();  // defined per OS

namespace {
std::atomic<Wmi*> g_override{nullptr};
}

Wmi& system_wmi() {
  Wmi* w = g_override.load();
  return w ? *w : native_wmi();
}

ScopedWmiForTesting::ScopedWmiForTesting(Wmi& w) : previous_(g_override.exchange(&w)) {}
ScopedWmiForTesting::~ScopedWmiForTesting() { g_override.store(previous_); }

}  // namespace tavro_agent::platform
