// The contract's service, hosted by the helper program on Windows and by the simulated
// manager's process elsewhere.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "contract/service_platform.h"

namespace tavro_agent::contract {

// Blocks inside run_dispatcher: the main function reports Running and waits on cv, the stop
// handler reports StopPending with a 5 s hint and sets stop, and the main function then writes the
// event and reports Stopped.
void host_contract_service(platform::ServiceControl& manager, const std::string& name) {
  using platform::ServiceState;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  manager.run_dispatcher(name, {[&](platform::ServiceStatusReporter& status) {
                                  status.report(ServiceState::Running);
                                  {
                                    std::unique_lock<std::mutex> lock(mu);
                                    // The predicate covers spurious wakeups and a stop that
                                    // arrives before the wait begins.
                                    cv.wait(lock, [&] { return stop; });
                                  }
                                  manager.write_event(name, name + " detenido");
                                  status.report(ServiceState::Stopped);
                                },
                                [&](platform::ServiceStatusReporter& status) {
                                  status.report(ServiceState::StopPending, std::chrono::seconds(5));
                                  // stop is set under the mutex so the waiter cannot miss the
                                  // notification between testing the flag and sleeping.
                                  std::lock_guard<std::mutex> lock(mu);
                                  stop = true;
                                  cv.notify_all();
                                }});
}

}  // namespace tavro_agent::contract
