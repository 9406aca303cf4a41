#pragma once
/// clamav_quick_scan: a recursive ClamAV scan of the user's usual download places.

#include <string>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::tools {

/// For USERPROFILE and then TEMP (each when set): its "Downloads", its "Desktop" and the
/// folder itself, each only when it exists.
std::vector<std::string> clamav_scan_targets();

/// {available, reason} or {available, exit_code, report}.
base::Json clamav_quick_scan();

}  // namespace tavro_agent::tools
