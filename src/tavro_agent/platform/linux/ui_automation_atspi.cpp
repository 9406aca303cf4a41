// Placeholder until the AT-SPI2 client lands: accessibility reports itself unavailable.
#include "tavro_agent/platform/accessibility_native.h"

namespace tavro_agent::platform {

std::shared_ptr<UiAutomation> make_native_ui_automation() {
  throw UiAutomationError("Accesibilidad no disponible en este escritorio (sin cliente AT-SPI2)");
}

}  // namespace tavro_agent::platform
