#pragma once
/// Read-only security audit tools of Windows: each sends one fixed Windows PowerShell script
/// and returns what it printed as JSON. Elsewhere every tool answers a fixed failure.

#include <cstdint>
#include <optional>
#include <string>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

/// The scripts, exactly as sent.
extern const char* const kSecurityAuditScript;
extern const char* const kOpenPortsScript;
extern const char* const kNetworkConnectionsScript;
extern const char* const kPersistenceScript;
extern const char* const kLocalUsersScript;
/// The event review script for a clamped number of hours.
std::string security_events_script(int64_t hours);

/// The value of a tool's output member from a PowerShell run: the parsed JSON; {_raw} for
/// output that is not JSON (6000 characters); {_error} for no output and a failed run (500
/// characters, "timeout" after a time-out); null for no output and status 0.
base::Json script_output(const util::CommandResult& result);

/// A missing, null or zero value counts as 24; then limited to 1..168.
int64_t clamp_event_hours(std::optional<int64_t> hours);

base::Json security_audit();
base::Json list_open_ports();
base::Json list_network_connections();
base::Json list_persistence();
base::Json list_local_users();
base::Json review_security_events(std::optional<int64_t> hours);

/// The group "security".
ToolGroup security_group();

}  // namespace tavro_agent::tools
