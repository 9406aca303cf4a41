#pragma once

#include <string>

namespace tavro_agent::base {

/// The current UTC time as "YYYY-MM-DDTHH:MM:SS".
std::string utc_now_iso();

}  // namespace tavro_agent::base
