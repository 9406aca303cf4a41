#pragma once
/// The accessibility tools (`ui_*`): element search, click, typing, tree, window focus and the
/// active window, and the numbered screen marks whose ids the model acts on. Windows and Linux
/// walk the element model of platform/ui_automation.h, macOS the AX interfaces of
/// platform/mac_accessibility.h.

#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools::ui_auto {

/// The group's rows. Loading needs what the screen tools need; accessibility itself is checked
/// per call.
ToolGroup ui_auto_group();

}  // namespace tavro_agent::tools::ui_auto
