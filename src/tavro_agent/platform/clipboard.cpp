#include "tavro_agent/platform/clipboard.h"

#include <atomic>

#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

std::atomic<Clipboard*> g_replacement{nullptr};

}  // namespace

Clipboard& system_clipboard() {
  if (Clipboard* r = g_replacement.load()) return *r;
  return native_clipboard();
}

ScopedClipboardForTesting::ScopedClipboardForTesting(Clipboard& replacement)
    : previous_(g_replacement.exchange(&replacement)) {}

ScopedClipboardForTesting::~ScopedClipboardForTesting() { g_replacement.store(previous_); }

}  // namespace tavro_agent::platform
