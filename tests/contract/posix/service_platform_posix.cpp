// The service contract's manager off Windows: the simulated one, whose "process" is the
// contract's service on a thread.
#include "contract/service_platform.h"
#include "tavro_agent/platform/standin/simulated_service_manager.h"

namespace tavro_agent::contract {
namespace {

platform::SimulatedServiceManager& simulated() {
  static platform::SimulatedServiceManager* m = [] {
    auto* sim = new platform::SimulatedServiceManager;  // lives to the end of the run
    sim->set_process([sim](const std::string& name) { host_contract_service(*sim, name); });
    return sim;
  }();
  return *m;
}

}  // namespace

platform::ServiceControl& service_manager() { return simulated(); }

bool manager_starts_services() { return true; }

std::string contract_service_command(const std::string& name) { return name; }

std::string event_message_file(const std::string& source) {
  return simulated().event_sources().count(source) ? "simulated" : "";
}

}  // namespace tavro_agent::contract
