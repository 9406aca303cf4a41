#include "tavro_agent/platform/screen.h"

#include <mutex>

#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

std::mutex g_open_mu;
std::function<std::unique_ptr<Screen>()> g_open;

}  // namespace

std::vector<Rect> primary_first(const std::vector<ListedMonitor>& listed) {
  std::vector<Rect> out, others;
  for (const auto& m : listed) {
    if (m.area.width <= 0 || m.area.height <= 0) continue;
    (m.primary && out.empty() ? out : others).push_back(m.area);
  }
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

std::unique_ptr<Screen> open_screen() {
  std::function<std::unique_ptr<Screen>()> open;
  {
    std::lock_guard lock(g_open_mu);
    open = g_open;
  }
  return open ? open() : open_native_screen();
}

ScopedScreenForTesting::ScopedScreenForTesting(std::function<std::unique_ptr<Screen>()> open) {
  std::lock_guard lock(g_open_mu);
  previous_ = std::move(g_open);
  g_open = std::move(open);
}

ScopedScreenForTesting::~ScopedScreenForTesting() {
  std::lock_guard lock(g_open_mu);
  g_open = std::move(previous_);
}

}  // namespace tavro_agent::platform
