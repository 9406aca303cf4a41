#pragma once
// The service manager the service contract holds, one definition per OS
// (win/service_platform_win.cpp, posix/service_platform_posix.cpp).
#include <string>

#include "tavro_agent/platform/service_control.h"

namespace tavro_agent::contract {

/// The system's manager on Windows; the simulated one elsewhere.
platform::ServiceControl& service_manager();
/// The command line that makes a registered service named `name` run the contract's service
/// (`host_contract_service`): the helper program on Windows.
std::string contract_service_command(const std::string& name);
/// The message file registered for an event source; empty when it is not registered.
std::string event_message_file(const std::string& source);

/// False under Wine, whose manager here does not start a service's program within its time
/// limit (1053) or finds its database locked while the prefix starts (1055).
bool manager_starts_services();

/// The contract's service: reports running, and on the stop control stop-pending, then
/// writes "{name} detenido" to the event log and reports stopped.
void host_contract_service(platform::ServiceControl& manager, const std::string& name);

}  // namespace tavro_agent::contract
