// The service manager's promises: the system's on Windows (under Wine in the Windows lane),
// the simulated one elsewhere. A service is registered whose program hosts the contract's
// service, then started, stopped and deleted, with the refusals met on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "contract/service_platform.h"

namespace tavro_agent::contract {
namespace {

using platform::ServiceControlError;
using platform::ServiceState;
namespace errs = platform::service_errors;

// A random suffix keeps each test's service and event source names apart from any left by earlier
// runs.
std::string unique_name() {
  std::random_device rd;
  return "TavroContrato" + std::to_string(rd());
}

// The code of the refusal `op` meets; 0 when it succeeds.
unsigned long refusal(const std::function<void()>& op) {
  // A ServiceControlError becomes its code once its message is checked to be non-empty; any other
  // exception passes through to the test.
  try {
    op();
  } catch (const ServiceControlError& e) {
    EXPECT_FALSE(std::string(e.what()).empty()) << "a refusal carries the system's message";
    return e.code();
  }
  return 0;
}

bool reaches(platform::ServiceControl& m, const std::string& name, ServiceState want) {
  // Polls every 50 ms up to 300 times, about 15 s, because a started or stopped service reaches
  // its state only after some delay.
  for (int i = 0; i < 300; ++i) {
    if (m.query(name) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ServiceContract, RegisteredAndDeleted) {
  platform::ServiceControl& m = service_manager();
  const std::string name = unique_name();
  const platform::ServiceConfig config{name, "Contrato de servicio \xC3\xB1",
                                       "Servicio de prueba: se borra al terminar.",
                                       contract_service_command(name)};
  // A new service is Stopped; a second create, a stop while stopped and every call after removal
  // are each refused with their own code.
  m.create(config);
  EXPECT_EQ(refusal([&] { m.create(config); }), errs::kExists);
  EXPECT_EQ(m.query(name), ServiceState::Stopped);
  EXPECT_EQ(refusal([&] { m.send_stop(name); }), errs::kNotActive);
  m.remove(name);
  EXPECT_EQ(refusal([&] { m.query(name); }), errs::kDoesNotExist);
  EXPECT_EQ(refusal([&] { m.remove(name); }), errs::kDoesNotExist);
  EXPECT_EQ(refusal([&] { m.start(name); }), errs::kDoesNotExist);
  EXPECT_EQ(refusal([&] { m.send_stop(name); }), errs::kDoesNotExist);
}

TEST(ServiceContract, StartedStoppedAndStartedAgain) {
  // Skipped where manager_starts_services is false, since everything below needs the service's
  // program to actually run.
  if (!manager_starts_services()) GTEST_SKIP() << "this manager does not start services";
  platform::ServiceControl& m = service_manager();
  const std::string name = unique_name();
  // Empty description, and the display name is the service name itself.
  m.create({name, name, "", contract_service_command(name)});
  m.start(name);
  ASSERT_TRUE(reaches(m, name, ServiceState::Running));
  // A second start while running is refused, not silently ignored.
  EXPECT_EQ(refusal([&] { m.start(name); }), errs::kAlreadyRunning);
  m.send_stop(name);
  EXPECT_TRUE(reaches(m, name, ServiceState::Stopped));
  // The dispatcher ran to its end the first time.
  m.start(name);
  ASSERT_TRUE(reaches(m, name, ServiceState::Running));
  m.send_stop(name);
  EXPECT_TRUE(reaches(m, name, ServiceState::Stopped));
  m.remove(name);
}

TEST(ServiceContract, ARunningServiceDeletedGoesWhenItStops) {
  if (!manager_starts_services()) GTEST_SKIP() << "this manager does not start services";
  platform::ServiceControl& m = service_manager();
  const std::string name = unique_name();
  m.create({name, name, "", contract_service_command(name)});
  m.start(name);
  ASSERT_TRUE(reaches(m, name, ServiceState::Running));
  // Removing a running service only marks it: the name stays taken, so create meets
  // kMarkedForDelete until the service stops.
  m.remove(name);
  EXPECT_EQ(refusal([&] {
              m.create({name, name, "", contract_service_command(name)});
            }),
            errs::kMarkedForDelete);
  m.send_stop(name);
  bool gone = false;
  // Polls like reaches, but waits for the kDoesNotExist refusal, since a deleted service has no
  // state for query to return.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = refusal([&] { m.query(name); }) == errs::kDoesNotExist;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(ServiceContract, TheDispatcherOutsideAServiceProcessIsRefused) {
  bool ran = false;
  // Called from the test process, which no manager started, run_dispatcher must refuse before
  // running the main function.
  EXPECT_EQ(refusal([&] {
              service_manager().run_dispatcher(
                  unique_name(), {[&](platform::ServiceStatusReporter&) { ran = true; }, nullptr});
            }),
            errs::kNotStartedByManager);
  EXPECT_FALSE(ran);
}

TEST(ServiceContract, EventSourceRegisteredWrittenToAndDropped) {
  platform::ServiceControl& m = service_manager();
  const std::string source = unique_name();
  // Registration must leave a message file recorded for the source, and drop must clear it.
  m.register_event_source(source);
  EXPECT_FALSE(event_message_file(source).empty());
  m.write_event(source, source + " arrancando \xC3\xB1");
  m.drop_event_source(source);
  EXPECT_EQ(event_message_file(source), "");
  m.drop_event_source(source);  // none left: no error
}

}  // namespace
}  // namespace tavro_agent::contract
