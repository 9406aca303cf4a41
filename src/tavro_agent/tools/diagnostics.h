#pragma once
/// The "diagnostics" tool group: the six diagnostics of the running platform (event log,
/// network, startup items, updates, removal of an application, auxiliary programs).

#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

ToolGroup diagnostics_group();

/// The rows of one platform's set (the group loads the running platform's).
std::vector<ToolRow> diagnostics_rows(base::Os os);

}  // namespace tavro_agent::tools
