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

/// Registers, once per process, the session listener through which the element model's client
/// undoes its first-use changes when the automation session ends. Loading the group and the
/// first use of the client do it.
void install_session_listener();


/// Registers the session listener again after gui_session::reset_for_testing() forgot it.
void reinstall_session_listener_for_testing();

}  // namespace tavro_agent::tools::ui_auto
