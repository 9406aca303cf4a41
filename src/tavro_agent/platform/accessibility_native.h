#pragma once
/// The per-OS factories behind ui_automation() and mac_accessibility(), each defined in the
/// OS's own file (or in the "absent" one where the interface does not exist).

#include <memory>

#include "tavro_agent/platform/mac_accessibility.h"
#include "tavro_agent/platform/ui_automation.h"

namespace tavro_agent::platform {

std::shared_ptr<UiAutomation> make_native_ui_automation();
std::shared_ptr<MacAccessibility> make_native_mac_accessibility();

}  // namespace tavro_agent::platform
