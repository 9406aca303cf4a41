/*
 * Reports the running agent's process id as a long.
 */
#include <unistd.h>

#include "tavro_agent/platform/process_id.h"

namespace tavro_agent::platform {

long current_process_id() { return static_cast<long>(getpid()); }

}  // namespace tavro_agent::platform
