#include "tavro_agent/platform/registry.h"

#include <atomic>

namespace tavro_agent::platform {

Registry& native_registry();  // defined per OS

namespace {
std::atomic<Registry*> g_override{nullptr};
}

Registry& system_registry() {
  Registry* r = g_override.load();
  return r ? *r : native_registry();
}

ScopedRegistryForTesting::ScopedRegistryForTesting(Registry& r) : previous_(g_override.exchange(&r)) {}
ScopedRegistryForTesting::~ScopedRegistryForTesting() { g_override.store(previous_); }

}  // namespace tavro_agent::platform
