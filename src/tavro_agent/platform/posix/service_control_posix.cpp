// There is no Service Control Manager off Windows.
#include "tavro_agent/platform/service_control.h"

namespace tavro_agent::platform {

NativeServiceControl open_native_service_control() { return {nullptr, "advapi32.dll"}; }

}  // namespace tavro_agent::platform
