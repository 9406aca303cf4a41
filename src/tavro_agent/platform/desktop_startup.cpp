#include "tavro_agent/platform/desktop_startup.h"

namespace tavro_agent::platform {

void prepare_desktop_process(base::Os os, DesktopStartupCalls& calls) {
  if (os != base::Os::Windows) return;
  // Only the mutex's existence matters; a second instance still starts.
  calls.hold_named_mutex(kInstanceMutexName);
  constexpr int kPerMonitorDpiAware = 2;
  if (!calls.set_process_dpi_awareness(kPerMonitorDpiAware)) calls.set_process_dpi_aware();
}

}  // namespace tavro_agent::platform
