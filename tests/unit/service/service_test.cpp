// The service's management operations and its body, over the simulated service manager: the
// manager starts "this executable" by running run_service_dispatcher on a thread of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "support/temp_dir.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/runnable.h"
#include "tavro_agent/platform/standin/simulated_service_manager.h"
#include "tavro_agent/service.h"
#include "tavro_agent/service_supervisor.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using platform::SimulatedServiceManager;
using Report = SimulatedServiceManager::Report;
using Event = SimulatedServiceManager::Event;

// A supervisor that runs until stopped (or, when told, ends by itself at once).
struct SupervisorProbe {
  // mu guards every flag, and cv is notified on each change, so wait() sees updates from the
  // service thread.
  std::mutex mu;
  std::condition_variable cv;
  // running is set when run() begins, stopped by stop(), and ended when run() returns.
  bool running = false, stopped = false, ended = false;
  // Makes run() return right after setting running, with no stop ever sent.
  bool end_at_once = false;

  // Takes a flag of this probe by reference, so the predicate rereads it under the lock. It
  // returns false after 10 s, which tests assert on instead of hanging.
  bool wait(const bool& flag) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return flag; });
  }
};

class FakeSupervisor : public base::Runnable {
 public:
  explicit FakeSupervisor(std::shared_ptr<SupervisorProbe> p) : p_(std::move(p)) {}
  // Blocks the service thread until stop() or end_at_once. The wait releases mu, so stop() can
  // take it meanwhile.
  void run() override {
    std::unique_lock<std::mutex> lock(p_->mu);
    p_->running = true;
    p_->cv.notify_all();
    p_->cv.wait(lock, [&] { return p_->stopped || p_->end_at_once; });
    p_->ended = true;
    p_->cv.notify_all();
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->stopped = true;
    p_->cv.notify_all();
  }

 private:
  // Shared with the test, so the probe outlives the runnable once the service drops it.
  std::shared_ptr<SupervisorProbe> p_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated manager runs this on the service process's own thread. Exit codes are appended
    // under mu_ because the test thread reads them.
    scm_.set_process([this](const std::string&) {
      int rc = run_service_dispatcher(env());
      std::lock_guard<std::mutex> lock(mu_);
      rcs_.push_back(rc);
    });
  }
  // Rights are restored first, since some tests drop them and the stop would otherwise be refused.
  // A ServiceError from the stop is ignored, and the test then waits for Stopped.
  void TearDown() override {
    scm_.set_administrator(true);
    try {
      stop_service(env());
    } catch (const ServiceError&) {
      // not running
    }
    EXPECT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  }

  // Built fresh on each call from the current fields. A test that changes executable_, clock_,
  // gate_ or end_at_once_ therefore affects the operations that follow.
  ServiceEnv env() {
    ServiceEnv e;
    e.control = &scm_;
    e.executable = executable_;
    e.out = &out_;
    e.clock = clock_;
    e.make_supervisor = [this]() -> std::unique_ptr<base::Runnable> {
      // While gate_ is unset, the factory blocks here, which holds the service in StartPending
      // until the test sets the promise.
      if (gate_) gate_->get_future().wait();
      auto p = std::make_shared<SupervisorProbe>();
      // Copied when the supervisor is created, so changing end_at_once_ later does not affect a
      // running supervisor.
      p->end_at_once = end_at_once_;
      std::lock_guard<std::mutex> lock(mu_);
      probes_.push_back(p);
      return std::make_unique<FakeSupervisor>(p);
    };
    return e;
  }

  // Supervisors are created on service threads, so this polls up to 1000 times at 10 ms intervals,
  // about 10 s. It returns null on timeout, which is why callers check p before using it.
  std::shared_ptr<SupervisorProbe> probe(size_t i) {
    for (int n = 0; n < 1000; ++n) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (probes_.size() > i) return probes_[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  size_t probes() {
    std::lock_guard<std::mutex> lock(mu_);
    return probes_.size();
  }
  // The exit codes of the service processes that have ended.
  std::vector<int> exit_codes(size_t n) {
    // Returns as soon as n codes have been recorded. Otherwise, after about 10 s, it returns
    // whatever is there, so the comparison then fails instead of hanging.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (rcs_.size() >= n) return rcs_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return rcs_;
  }

  // op must throw a ServiceError with exactly this code and what() text. Returning normally is
  // recorded as a failure. Any other exception type escapes to the test.
  static void expect_refusal(const std::function<int()>& op, unsigned long code,
                             const std::string& text) {
    try {
      op();
      ADD_FAILURE() << "no error; expected " << code;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(std::string(e.what()), text);
    }
  }

  // Every test pretends to be on Windows, so the operations reach the simulated manager instead of
  // refusing as off-Windows.
  base::ScopedPlatformForTesting windows_{base::Os::Windows};
  // Goes into the registered command line, quoted because it contains a space.
  std::filesystem::path executable_ = "C:\\Program Files\\RadadUV\\radaduv.exe";
  std::ostringstream out_;
  // Tests that read back sleeps point this at manual_ before their first env() call.
  base::Clock* clock_ = nullptr;
  // Moves to each sleep's end at once; the removal's waits are read back from it.
  base::ManualClock manual_{true};
  // Null unless a test wants supervisor creation held back.
  std::shared_ptr<std::promise<void>> gate_;
  bool end_at_once_ = false;
  // Guards probes_ and rcs_, which service threads write and the test thread reads.
  std::mutex mu_;
  std::vector<std::shared_ptr<SupervisorProbe>> probes_;
  std::vector<int> rcs_;
  // Last, so its destructor joins the service processes before the rest goes.
  SimulatedServiceManager scm_;
};

// The second install uses a different executable. Its refusal must leave the command line, the
// output, the Running state and the one supervisor as they were.
TEST_F(ServiceTest, InstallRegistersAndStartsOnceASecondInstallLeavesItAlone) {
  ASSERT_EQ(install_service(env()), 0);
  auto config = scm_.config(SVC_NAME);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "VuruzAZIdove");
  EXPECT_EQ(config->display_name, "RadadUV Agent (desatendido)");
  EXPECT_EQ(config->description,
            "Mantiene el equipo disponible (online, chat y herramientas) para soporte remoto "
            "RadadUV aunque no haya un usuario con sesión iniciada.");
  // The path is quoted and followed by --service-run, which is the flag the service process is
  // started with.
  EXPECT_EQ(config->command_line, "\"C:\\Program Files\\RadadUV\\radaduv.exe\" --service-run");
  EXPECT_EQ(out_.str(), "Servicio VuruzAZIdove instalado y arrancado.\n");
  EXPECT_TRUE(scm_.event_sources().count(SVC_NAME));
  auto first = probe(0);
  ASSERT_TRUE(first && first->wait(first->running));
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));

  // Changed only so that any overwrite of the registered command line would show in the check
  // below.
  executable_ = "D:\\otro\\radaduv.exe";
  expect_refusal([&] { return install_service(env()); }, 1073,
                 "The specified service already exists.");
  EXPECT_EQ(scm_.config(SVC_NAME)->command_line,
            "\"C:\\Program Files\\RadadUV\\radaduv.exe\" --service-run");
  EXPECT_EQ(out_.str(), "Servicio VuruzAZIdove instalado y arrancado.\n");
  EXPECT_EQ(scm_.query(SVC_NAME), ServiceState::Running);
  // A refused install starts no second supervisor.
  EXPECT_EQ(probes(), 1u);
  EXPECT_FALSE(first->stopped);
}

TEST_F(ServiceTest, StopWhileRunningStopsTheSupervisorAndReportsEachState) {
  ASSERT_EQ(install_service(env()), 0);
  auto p = probe(0);
  ASSERT_TRUE(p && p->wait(p->running));
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));

  // stop_service returns once the manager has accepted the stop. The Stopped state is then awaited
  // separately.
  ASSERT_EQ(stop_service(env()), 0);
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  EXPECT_TRUE(p->stopped);
  EXPECT_TRUE(p->wait(p->ended)) << "the supervisor's loop returned";
  // A service stopped by request still ends its process with 0.
  EXPECT_EQ(exit_codes(1), std::vector<int>{0});

  auto reports = scm_.reports(SVC_NAME);
  // Exactly Running, StopPending and Stopped, with no report before Running and none repeated.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, ServiceState::Running);
  EXPECT_EQ(reports[1].state, ServiceState::StopPending);
  // The supervisor may wait 10 s for a helper and 10 s for the agent's thread.
  EXPECT_GT(reports[1].wait_hint, 2 * Supervisor::kStopWait);
  EXPECT_EQ(reports[2].state, ServiceState::Stopped);
  // One start and one stop event are logged under the service's own event source.
  EXPECT_EQ(scm_.events(), (std::vector<Event>{{SVC_NAME, "VuruzAZIdove arrancando"},
                                               {SVC_NAME, "VuruzAZIdove detenido"}}));
  // Stopping a stopped service: the manager's refusal reaches the caller.
  expect_refusal([&] { return stop_service(env()); }, 1062, "The service has not been started.");
}

// The production supervisor in the body: nobody at the console (the bridge answers so off
// Windows), so it runs its agent; the stop control ends that agent before the service stops.
TEST_F(ServiceTest, StoppingTheServiceEndsTheAgentOfTheRealSupervisor) {
  // Stands in for the agent, not the supervisor. The process is replaced so that the body runs the
  // real Supervisor.
  auto agent = std::make_shared<SupervisorProbe>();
  scm_.set_process([&](const std::string&) {
    ServiceEnv e = env();
    e.make_supervisor = [agent]() -> std::unique_ptr<base::Runnable> {
      SupervisorDeps deps;
      deps.make_agent = [agent] { return std::make_unique<FakeSupervisor>(agent); };
      // With no identity loaded, this supervisor still starts its agent, as the next assertion
      // checks.
      deps.load_identity = [] { return std::optional<Identity>(); };
      return std::make_unique<Supervisor>(std::move(deps));
    };
    run_service_dispatcher(e);
  });
  ASSERT_EQ(install_service(env()), 0);
  // Seeing running here proves the supervisor started its agent.
  ASSERT_TRUE(agent->wait(agent->running)) << "the supervisor started its agent";
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));
  ASSERT_EQ(stop_service(env()), 0);
  // Checked right after stop_service returns, before Stopped is awaited, so the agent was told to
  // stop while the stop was being handled.
  EXPECT_TRUE(agent->stopped);
  EXPECT_TRUE(agent->wait(agent->ended)) << "the agent (and its presence) ended";
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  EXPECT_EQ(scm_.reports(SVC_NAME).back().state, ServiceState::Stopped);
}

TEST_F(ServiceTest, StopIsRefusedUntilTheSupervisorRuns) {
  // Holds supervisor creation, so the service stays in StartPending until the gate is set.
  gate_ = std::make_shared<std::promise<void>>();
  ASSERT_EQ(install_service(env()), 0);
  EXPECT_EQ(scm_.query(SVC_NAME), ServiceState::StartPending);
  // A stop accepted now would find no supervisor to stop and leave it running afterwards.
  expect_refusal([&] { return stop_service(env()); }, 1061,
                 "The service cannot accept control messages at this time.");
  // Releasing the gate lets the supervisor start. After that, the same stop is accepted.
  gate_->set_value();
  auto p = probe(0);
  ASSERT_TRUE(p && p->wait(p->running));
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));
  ASSERT_EQ(stop_service(env()), 0);
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  EXPECT_TRUE(p->wait(p->ended));
}

TEST_F(ServiceTest, ASupervisorEndingByItselfStopsTheService) {
  // The supervisor returns at once, so the service stops with no stop control ever sent.
  end_at_once_ = true;
  ASSERT_EQ(install_service(env()), 0);
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  EXPECT_EQ(exit_codes(1), std::vector<int>{0});
  auto reports = scm_.reports(SVC_NAME);
  // Only Running and then Stopped, with no StopPending, because no stop was requested.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ServiceState::Running);
  EXPECT_EQ(reports[1].state, ServiceState::Stopped);
  EXPECT_EQ(scm_.events().back(), (Event{SVC_NAME, "VuruzAZIdove detenido"}));
}

TEST_F(ServiceTest, RemovingARunningServiceWaitsForItsStopSoItCanBeInstalledAgain) {
  ASSERT_EQ(install_service(env()), 0);
  auto first = probe(0);
  ASSERT_TRUE(first && first->wait(first->running));
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));

  // Returns only after the running service has stopped, so the deletion is complete and not left
  // pending.
  ASSERT_EQ(remove_service(env()), 0);
  EXPECT_TRUE(first->stopped);
  EXPECT_FALSE(scm_.config(SVC_NAME)) << "deleted, not only marked for deletion";
  EXPECT_FALSE(scm_.event_sources().count(SVC_NAME));
  EXPECT_EQ(out_.str(),
            "Servicio VuruzAZIdove instalado y arrancado.\nServicio VuruzAZIdove eliminado.\n");

  // Off, then on again at once.
  ASSERT_EQ(install_service(env()), 0);
  // The reinstall creates a second supervisor, found at index 1.
  auto second = probe(1);
  ASSERT_TRUE(second && second->wait(second->running));
  EXPECT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));
  EXPECT_TRUE(scm_.event_sources().count(SVC_NAME));
}

TEST_F(ServiceTest, RemovingAStoppedServiceDeletesItWithoutWaiting) {
  // The manual clock records sleeps without passing real time, so the test can see whether the
  // removal waited.
  clock_ = &manual_;
  ASSERT_EQ(install_service(env()), 0);
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));
  ASSERT_EQ(stop_service(env()), 0);
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  // Sleeps taken by the install and stop are counted here, so only the removal's own sleeps are
  // compared.
  const size_t sleeps = manual_.sleeps().size();

  ASSERT_EQ(remove_service(env()), 0);
  EXPECT_FALSE(scm_.config(SVC_NAME));
  EXPECT_EQ(manual_.sleeps().size(), sleeps);
  EXPECT_NE(out_.str().find("Servicio VuruzAZIdove eliminado.\n"), std::string::npos);
}

TEST_F(ServiceTest, RemovingAMissingServiceFailsWithTheDeletionError) {
  clock_ = &manual_;
  // The failed removal prints nothing and never sleeps.
  expect_refusal([&] { return remove_service(env()); }, 1060,
                 "The specified service does not exist as an installed service.");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(manual_.sleeps().empty());
}

TEST_F(ServiceTest, RemovalWaitsForAHungStartOnlyUpToItsBound) {
  clock_ = &manual_;
  // A service process that connects but never reports running.
  std::promise<void> release;
  // Shared because the dispatcher's handler captures it by reference and waits on it from the
  // service thread.
  std::shared_future<void> released = release.get_future().share();
  scm_.set_process([&](const std::string&) {
    // The handler never reports Running. It reports Stopped only once the test releases it.
    scm_.run_dispatcher(SVC_NAME, {[&](platform::ServiceStatusReporter& s) {
                                     released.wait();
                                     s.report(ServiceState::Stopped);
                                   },
                                   nullptr});
  });
  ASSERT_EQ(install_service(env()), 0);
  // Still returns 0 even though the service never stops within the wait.
  ASSERT_EQ(remove_service(env()), 0);
  std::chrono::milliseconds waited{};
  // The sleeps are added up from the manual clock. The total must be at least twice the
  // supervisor's stop wait and no more than 40 s.
  for (auto s : manual_.sleeps()) waited += s;
  EXPECT_GE(waited, 2 * Supervisor::kStopWait);
  EXPECT_LE(waited, 40s);
  // The service is left marked for deletion, and it is deleted as soon as it stops once released.
  EXPECT_TRUE(scm_.marked_for_deletion(SVC_NAME));
  release.set_value();
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Stopped));
  EXPECT_FALSE(scm_.config(SVC_NAME)) << "deleted once stopped";
}

TEST_F(ServiceTest, WithoutAdministratorRightsTheManagersRefusalReachesTheCaller) {
  clock_ = &manual_;
  scm_.set_administrator(false);
  // The install is refused before anything is registered.
  expect_refusal([&] { return install_service(env()); }, 5, "Access is denied.");
  EXPECT_FALSE(scm_.config(SVC_NAME));

  scm_.set_administrator(true);
  ASSERT_EQ(install_service(env()), 0);
  ASSERT_TRUE(scm_.wait_for_state(SVC_NAME, ServiceState::Running));
  scm_.set_administrator(false);
  const std::pair<const char*, int (*)(const ServiceEnv&)> ops[] = {{"install", install_service},
                                                                    {"remove", remove_service},
                                                                    {"start", start_service},
                                                                    {"stop", stop_service}};
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // op = op copies the binding into the lambda, because a structured binding cannot be captured
    // by name before C++20.
    expect_refusal([&, op = op] { return op(env()); }, 5, "Access is denied.");
  }
  // After the four refusals, the service is still running and registered, nothing slept, and its
  // only supervisor was never told to stop.
  EXPECT_EQ(scm_.query(SVC_NAME), ServiceState::Running);
  EXPECT_TRUE(scm_.config(SVC_NAME));
  EXPECT_TRUE(manual_.sleeps().empty()) << "a refused stop is not waited for";
  EXPECT_EQ(probes(), 1u);
  EXPECT_FALSE(probe(0)->stopped);
}

TEST_F(ServiceTest, TheDispatcherRunByHandWarnsAndEndsWithOne) {
  tavro_agent::testing::TempDir dir;
  // Sends the log to a temporary file, so the warning can be read back.
  base::init_logging(dir.path() / "service.log");
  // When not started by the manager, the dispatcher logs a warning and returns 1 instead of
  // throwing.
  EXPECT_EQ(run_service_dispatcher(env()), 1);
  // Flushed so that the file holds the warning before it is read.
  base::logger("service")->flush();
  std::ifstream in(dir.path() / "service.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" WARNING tavro_agent.service: dispatcher no iniciado por el SCM "
                     "(¿ejecutado a mano?): The service process could not connect to the "
                     "service controller.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(probes(), 0u) << "no supervisor runs outside the service";
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ServiceTest, EveryOperationFailsWhereThereIsNoServiceManager) {
  // Given for any OS other than Windows, whether or not a manager was supplied.
  const std::string off_windows = "El servicio solo está disponible en Windows.";
  // Given on Windows when the native service layer cannot be opened.
  const std::string no_layer =
      "advapi32.dll no está disponible; no se puede gestionar el servicio.";
  struct Case {
    const char* name;
    base::Os os;
    bool system_manager;  // no manager given: the platform's own
    // Factory for the platform's native control. A null factory means the platform's own default.
    std::function<platform::NativeServiceControl()> open_native;
    std::string text;
  };
  const Case cases[] = {
      {"linux", base::Os::Linux, false, nullptr, off_windows},
      {"macos", base::Os::MacOS, false, nullptr, off_windows},
      {"linux, the system's", base::Os::Linux, true, nullptr, off_windows},
      {"layer missing", base::Os::Windows, true,
       [] {
         return platform::NativeServiceControl{nullptr, "advapi32.dll"};
       },
       no_layer},
#ifndef _WIN32
      // This system's own factory has no manager to give.
      {"windows pretended here", base::Os::Windows, true, nullptr, no_layer},
#endif
  };
  const std::pair<const char*, int (*)(const ServiceEnv&)> ops[] = {
      {"install", install_service},
      {"remove", remove_service},
      {"start", start_service},
      {"stop", stop_service},
      {"dispatcher", run_service_dispatcher}};
  // Every operation in every case must throw with code 0 and the case's text.
  for (const auto& c : cases) {
    base::ScopedPlatformForTesting os(c.os);
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(c.name) + ": " + name);
      ServiceEnv e = env();
      // Clearing control makes the operation look for the platform's own manager instead of the
      // simulated one.
      if (c.system_manager) e.control = nullptr;
      e.open_native = c.open_native;
      expect_refusal([&, op = op] { return op(e); }, 0, c.text);
    }
  }
  // None of the refusals touched the simulated manager, started a supervisor or printed anything.
  EXPECT_FALSE(scm_.config(SVC_NAME));
  EXPECT_TRUE(scm_.events().empty());
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace tavro_agent
