#pragma once
/// The browser tools: the session (browser_session.h), the page tools (browser_page.h) and the
/// numbered DOM marks with the tools that act by id (browser_marks.h), as one catalogue group.

#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools::browser {

ToolGroup browser_group();

}  // namespace tavro_agent::tools::browser
