#include "tavro_agent/platform/desktop_startup.h"

namespace tavro_agent::platform {

namespace {
// macOS and Linux have neither the mutex nor the DPI calls; the start-up skips both steps.
class NoDesktopStartupCalls : public DesktopStartupCalls {
 public:
  bool hold_named_mutex(const std::string&) override { return false; }
  bool set_process_dpi_awareness(int) override { return false; }
  bool set_process_dpi_aware() override { return false; }
};
}  // namespace

DesktopStartupCalls& native_desktop_startup_calls() {
  static NoDesktopStartupCalls calls;
  return calls;
}

}  // namespace tavro_agent::platform
