#pragma once

namespace tavro_agent::platform {

/// The running process's id.
long current_process_id();

}  // namespace tavro_agent::platform
