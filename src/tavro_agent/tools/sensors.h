#pragma once
/// get_sensor_readings: temperatures and fans (Linux only), and the battery.

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools {

/// {temperatures, fans, battery} plus `temperatures_error` / `fans_error` when a group
/// failed and `note` when both groups are empty. A failing battery read escapes.
base::Json get_sensor_readings();

}  // namespace tavro_agent::tools
