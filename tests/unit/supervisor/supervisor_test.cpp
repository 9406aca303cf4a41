#include "tavro_agent/service_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/standin/scripted_session_calls.h"
#include "tavro_agent/session_bridge.h"
#include "unit/supervisor/log_capture.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedSessionCalls;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::uint32_t kConsole = 1;
const std::chrono::milliseconds kPollMs = Supervisor::kPoll;

// What every agent of one test shares: how many were made, how many run at once, and
// whether they heed `stop`.
struct Agents {
  std::mutex mu;
  std::condition_variable cv;
  int created = 0;
  int running = 0;
  int most_at_once = 0;
  int stops = 0;
  int finished = 0;
  bool stubborn = false;  // agents made from now on ignore stop until released
  bool released = false;
  bool quit = false;  // running agents return as if they had failed

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pred(*this); });
  }
  // An agent's thread may not have reached `run` when its start has returned.
  bool running_soon(int n) {
    return wait([n](Agents& a) { return a.running == n; });
  }
  int get(int Agents::*field) {
    std::lock_guard<std::mutex> lock(mu);
    return this->*field;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

class FakeAgent : public SupervisedAgent {
 public:
  explicit FakeAgent(std::shared_ptr<Agents> a) : a_(std::move(a)), stubborn_(a_->stubborn) {}
  void run() override {
    std::unique_lock<std::mutex> lock(a_->mu);
    a_->most_at_once = std::max(a_->most_at_once, ++a_->running);
    a_->cv.notify_all();
    a_->cv.wait(lock, [&] { return a_->quit || (stubborn_ ? a_->released : stopped_); });
    // An agent takes a moment to wind down: whoever waits for its end must really wait.
    lock.unlock();
    std::this_thread::sleep_for(20ms);
    lock.lock();
    --a_->running;
    ++a_->finished;
    a_->cv.notify_all();
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(a_->mu);
    stopped_ = true;
    ++a_->stops;
    a_->cv.notify_all();
  }

 private:
  std::shared_ptr<Agents> a_;
  const bool stubborn_;
  bool stopped_ = false;
};

// A supervisor over scripted calls, fake agents and a manual clock, its loop on a thread.
struct Rig {
  explicit Rig(bool windows = true) : calls(windows), bridge(calls) {
    calls.set_console_session(kConsole);
  }
  ~Rig() {
    if (loop.joinable()) {
      agents->release();
      supervisor->stop();
      loop.join();
    }
  }

  SupervisorDeps deps() {
    SupervisorDeps d;
    d.bridge = &bridge;
    d.clock = &clock;
    d.executable = "/opt/radaduv/radaduv";
    d.load_identity = [this]() -> std::optional<Identity> {
      std::lock_guard<std::mutex> lock(identity_mu);
      if (identity_error) throw std::runtime_error("agent.json: Permission denied");
      return identity;
    };
    d.make_agent = [this]() -> std::unique_ptr<SupervisedAgent> {
      if (factory_hook) factory_hook();
      {
        std::lock_guard<std::mutex> lock(agents->mu);
        ++agents->created;
      }
      return std::make_unique<FakeAgent>(agents);
    };
    return d;
  }

  void set_gui_identity(bool gui) {
    std::lock_guard<std::mutex> lock(identity_mu);
    Identity id;
    id.machine_id = "m-1";
    id.device_token = "device-token";
    id.unattended_enabled = true;
    id.unattended_gui = gui;
    identity = id;
  }

  size_t polls() const {
    auto s = clock.sleeps();
    return static_cast<size_t>(std::count(s.begin(), s.end(), kPollMs));
  }

  // Starts the loop and waits for its first turn to end.
  void start() {
    supervisor = std::make_unique<Supervisor>(deps());
    loop = std::thread([this] { supervisor->run(); });
    wait_polls(1);
  }
  void wait_polls(size_t n) {
    for (int i = 0; i < 2000 && (polls() < n || clock.sleepers() == 0); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(polls(), n);
  }
  // Lets the 5 s wait pass and waits for the next turn to end.
  void next_turn() {
    size_t n = polls();
    clock.advance(kPollMs);
    wait_polls(n + 1);
  }
  // The end of an agent's `run` reaches the supervisor a moment after the agent's own
  // count, so a turn may still just miss it: the next one may not.
  bool turns_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 2 && !pred(); ++i) next_turn();
    return pred();
  }
  void finish() {
    supervisor->stop();
    loop.join();
  }

  testing::LogCapture log;
  base::ManualClock clock;
  ScriptedSessionCalls calls;
  SessionBridge bridge;
  std::shared_ptr<Agents> agents = std::make_shared<Agents>();
  std::mutex identity_mu;
  std::optional<Identity> identity;
  bool identity_error = false;
  std::function<void()> factory_hook;
  std::unique_ptr<Supervisor> supervisor;
  std::thread loop;
};

class SupervisorTest : public ::testing::Test, public Rig {};

TEST_F(SupervisorTest, LogOnStopsAndJoinsTheAgentWithinOnePollLockStartsNothingLogOffStartsAnew) {
  start();  // the logon screen
  EXPECT_TRUE(agents->running_soon(1));
  EXPECT_TRUE(log.has("INFO tavro_agent.supervisor: supervisor started (windows=True)"));
  EXPECT_TRUE(
      log.has("INFO tavro_agent.supervisor: no interactive user → starting headless "
              "presence"));

  calls.set_user("alice");
  next_turn();
  // Joined inside that turn: nothing is left running when the next wait begins.
  EXPECT_EQ(agents->get(&Agents::running), 0);
  EXPECT_EQ(agents->get(&Agents::finished), 1);
  EXPECT_TRUE(
      log.has("INFO tavro_agent.supervisor: interactive user present → stopping "
              "headless presence (app-UI owns it)"));

  // The screen locked: the name stays, so nothing starts.
  for (int i = 0; i < 3; ++i) next_turn();
  EXPECT_EQ(agents->get(&Agents::created), 1);
  EXPECT_EQ(agents->get(&Agents::stops), 1);

  calls.set_user("");  // logged off
  next_turn();
  EXPECT_EQ(agents->get(&Agents::created), 2);
  EXPECT_TRUE(agents->running_soon(1));

  finish();
  EXPECT_EQ(agents->get(&Agents::running), 0);
  EXPECT_EQ(agents->get(&Agents::most_at_once), 1);
  EXPECT_TRUE(log.has("INFO tavro_agent.supervisor: supervisor stopped"));
  EXPECT_THAT(calls.open_resources(), IsEmpty());
}

TEST_F(SupervisorTest, AUserAtTheConsoleFromTheStartMeansNoAgentAtAll) {
  calls.set_user("alice");
  start();
  for (int i = 0; i < 3; ++i) next_turn();
  finish();
  EXPECT_EQ(agents->get(&Agents::created), 0);
  EXPECT_FALSE(log.has("starting headless presence"));
}

TEST_F(SupervisorTest, ConsoleHelperIsLaunchedEndedThroughItsHandleAndRestartedWhenItExits) {
  set_gui_identity(true);
  start();
  auto launches = calls.launches();
  ASSERT_THAT(launches, SizeIs(1));
  EXPECT_EQ(launches[0].args.command_line, "\"/opt/radaduv/radaduv\" --headless");
  auto running = calls.running_processes();
  ASSERT_THAT(running, SizeIs(1));
  const std::uint32_t first = running[0];
  EXPECT_TRUE(
      log.has("INFO tavro_agent.supervisor: 03b: núcleo lanzado en escritorio de consola "
              "(pid=" +
              std::to_string(first) + ")"));
  EXPECT_EQ(agents->get(&Agents::created), 0);

  // Nothing changes while it runs.
  next_turn();
  EXPECT_THAT(calls.launches(), SizeIs(1));

  // It exits on its own: noticed at the next poll, its handle closed, a new one launched.
  ASSERT_TRUE(calls.end_process(first));
  next_turn();
  running = calls.running_processes();
  ASSERT_THAT(running, SizeIs(1));
  EXPECT_NE(running[0], first);
  EXPECT_TRUE(log.has("WARNING tavro_agent.supervisor: 03b: helper exited on its own (pid=" +
                      std::to_string(first) + ")"));
  EXPECT_THAT(calls.open_resources(), ElementsAre("process"));

  // A user logs on: the helper is ended through its handle, and nothing else starts.
  calls.set_user("alice");
  next_turn();
  EXPECT_THAT(calls.running_processes(), IsEmpty());
  EXPECT_THAT(calls.open_resources(), IsEmpty());
  next_turn();
  EXPECT_THAT(calls.launches(), SizeIs(2));
  EXPECT_EQ(agents->get(&Agents::created), 0);
  finish();
  EXPECT_THAT(calls.bad_releases(), IsEmpty());
  EXPECT_THAT(calls.uses_after_release(), IsEmpty());
}

TEST_F(SupervisorTest, StoppingTheSupervisorEndsItsHelper) {
  set_gui_identity(true);
  start();
  ASSERT_THAT(calls.running_processes(), SizeIs(1));
  finish();
  EXPECT_THAT(calls.running_processes(), IsEmpty());
  EXPECT_THAT(calls.open_resources(), IsEmpty());
}

struct FallbackCase {
  const char* what;
  std::function<void(Rig&)> script;
  const char* logged;   // the line of the fallback, or null
  size_t launch_tries;  // CreateProcessAsUserW calls
};

TEST(SupervisorFallback, AHelperThatCannotBeLaunchedFallsBackToTheInServiceAgentInTheSameTurn) {
  const FallbackCase cases[] = {
      {"the process cannot be created", [](Rig& t) { t.calls.fail("CreateProcessAsUserW", 5); },
       "WARNING tavro_agent.supervisor: 03b: no se pudo lanzar el helper; fallback a headless en "
       "Session 0",
       1},
      {"no console session to launch on",
       [](Rig& t) { t.calls.set_console_session(platform::wts::kInvalidSessionId); },
       "03b: no se pudo lanzar el helper; fallback a headless en Session 0", 0},
      {"the identity cannot be read", [](Rig& t) { t.identity_error = true; },
       "ERROR tavro_agent.supervisor: 03b launch fallo; fallback a headless\n"
       "std::runtime_error: agent.json: Permission denied",
       0},
      {"the helper is not asked for", [](Rig& t) { t.set_gui_identity(false); }, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig t;
    t.set_gui_identity(true);
    c.script(t);
    t.start();  // one turn
    EXPECT_TRUE(t.agents->running_soon(1));
    EXPECT_THAT(t.calls.launches(), SizeIs(c.launch_tries));
    if (c.logged) {
      EXPECT_TRUE(t.log.has(c.logged)) << t.log.text();
    } else {
      EXPECT_FALSE(t.log.has("03b")) << t.log.text();
    }
    t.finish();
    EXPECT_THAT(t.calls.open_resources(), IsEmpty());
  }
}

TEST_F(SupervisorTest, AnAgentThatIgnoresStopIsNeverDoubledAndIsReplacedOnceItEnds) {
  agents->stubborn = true;  // before the loop's thread exists
  start();
  calls.set_user("alice");
  size_t n = polls();
  clock.advance(kPollMs);
  // The turn now waits up to 10 s for the agent; let those pass.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(agents->wait([](Agents& a) { return a.stops == 1; }));
  for (int i = 0; i < 2000 && clock.sleeps().back() != Supervisor::kStopWait; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(clock.sleeps().back(), Supervisor::kStopWait);
  clock.advance(Supervisor::kStopWait);
  wait_polls(n + 1);
  EXPECT_TRUE(log.has("WARNING tavro_agent.supervisor: headless agent still running after 10 s"));

  // Still running: the user's presence turns neither stop it again nor wait again.
  const size_t sleeps_before = clock.sleeps().size();
  next_turn();
  EXPECT_EQ(clock.sleeps().size(), sleeps_before + 1);
  EXPECT_EQ(agents->get(&Agents::stops), 1);

  // Nobody at the console, but the old agent has not ended: no second one.
  calls.set_user("");
  next_turn();
  next_turn();
  EXPECT_EQ(agents->get(&Agents::created), 1);

  // It ends at last: the next poll starts a new one.
  {
    std::lock_guard<std::mutex> lock(agents->mu);
    agents->stubborn = false;
  }
  agents->release();
  ASSERT_TRUE(agents->wait([](Agents& a) { return a.finished == 1; }));
  EXPECT_TRUE(turns_until([&] { return agents->get(&Agents::created) == 2; }));
  EXPECT_EQ(agents->get(&Agents::most_at_once), 1);
  finish();
  EXPECT_EQ(agents->get(&Agents::running), 0);
}

TEST_F(SupervisorTest, AHelperThatDoesNotEndIsNotDoubledEither) {
  set_gui_identity(true);
  calls.set_processes_ignore_terminate(true);
  start();
  auto running = calls.running_processes();
  ASSERT_THAT(running, SizeIs(1));
  calls.set_user("alice");
  size_t n = polls();
  clock.advance(kPollMs);
  // The turn looks at the handle every 100 ms for 10 s.
  for (int i = 0; i < 2000 && clock.sleeps().back() != 100ms; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  clock.advance(Supervisor::kStopWait);
  wait_polls(n + 1);
  EXPECT_TRUE(log.has("still running after 10 s"));

  calls.set_user("");
  next_turn();
  EXPECT_THAT(calls.launches(), SizeIs(1));
  calls.set_processes_ignore_terminate(false);
  ASSERT_TRUE(calls.end_process(running[0]));
  next_turn();
  EXPECT_THAT(calls.launches(), SizeIs(2));
  EXPECT_FALSE(log.has("exited on its own"));  // it was told to end
  EXPECT_EQ(agents->get(&Agents::created), 0);
  finish();
  EXPECT_THAT(calls.open_resources(), IsEmpty());
}

TEST_F(SupervisorTest, AStopThatRacesAStartLeavesNoAgentRunning) {
  // The first turn is held inside the agent factory while `stop` arrives.
  std::mutex m;
  std::condition_variable cv;
  bool in_factory = false, go_on = false;
  factory_hook = [&] {
    std::unique_lock<std::mutex> lock(m);
    in_factory = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  supervisor = std::make_unique<Supervisor>(deps());
  loop = std::thread([this] { supervisor->run(); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_factory; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    supervisor->stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped);  // waits for the start to finish
  {
    std::lock_guard<std::mutex> lock(m);
    go_on = true;
    cv.notify_all();
  }
  stopper.join();
  // Once `stop` returns the agent it raced with is stopped and ended.
  EXPECT_EQ(agents->get(&Agents::created), 1);
  EXPECT_EQ(agents->get(&Agents::running), 0);
  EXPECT_EQ(agents->get(&Agents::finished), 1);
  loop.join();
  EXPECT_EQ(agents->get(&Agents::created), 1);
  EXPECT_TRUE(log.has("supervisor stopped"));
}

TEST_F(SupervisorTest, StopBeforeRunStartsNothing) {
  supervisor = std::make_unique<Supervisor>(deps());
  supervisor->stop();
  supervisor->run();
  EXPECT_EQ(agents->get(&Agents::created), 0);
  EXPECT_TRUE(log.has("supervisor started (windows=True)"));
  EXPECT_TRUE(log.has("supervisor stopped"));
}

TEST_F(SupervisorTest, AFailingTurnIsLoggedAndTheNextTurnRunsNormally) {
  int tries = 0;
  factory_hook = [&] {
    if (++tries == 1) throw std::runtime_error("no memory for the agent");
  };
  start();
  EXPECT_EQ(agents->get(&Agents::created), 0);
  EXPECT_TRUE(
      log.has("ERROR tavro_agent.supervisor: supervisor loop error\nstd::runtime_error: "
              "no memory for the agent"));
  next_turn();
  EXPECT_TRUE(agents->running_soon(1));
  finish();
}

TEST_F(SupervisorTest, AnAgentThatEndsOnItsOwnIsStartedAgain) {
  start();
  ASSERT_TRUE(agents->running_soon(1));
  {
    std::lock_guard<std::mutex> lock(agents->mu);
    agents->quit = true;
    agents->cv.notify_all();
  }
  ASSERT_TRUE(agents->wait([](Agents& a) { return a.finished == 1; }));
  {
    std::lock_guard<std::mutex> lock(agents->mu);
    agents->quit = false;
  }
  EXPECT_TRUE(turns_until([&] { return agents->get(&Agents::created) == 2; }));
  EXPECT_TRUE(log.has("WARNING tavro_agent.supervisor: headless agent ended on its own"));
  EXPECT_TRUE(agents->running_soon(1));
  finish();
}

class SupervisorOffWindowsTest : public ::testing::Test, public Rig {
 protected:
  SupervisorOffWindowsTest() : Rig(/*windows=*/false) {}
};

TEST_F(SupervisorOffWindowsTest, AlwaysRunsTheHeadlessAgentEvenWithTheHelperAskedFor) {
  calls.set_user("alice");  // never asked off Windows
  set_gui_identity(true);
  start();
  next_turn();
  EXPECT_EQ(agents->get(&Agents::created), 1);
  EXPECT_TRUE(agents->running_soon(1));
  EXPECT_THAT(calls.calls(), IsEmpty());
  EXPECT_TRUE(log.has("supervisor started (windows=False)"));
  finish();
  EXPECT_EQ(agents->get(&Agents::running), 0);
}

}  // namespace
}  // namespace tavro_agent

namespace tavro_agent {
namespace {

// The "--supervise" role as a process: its own bridge (negative here, so the headless agent
// runs and waits for provisioning) until SIGTERM, which ends it with 0 within 3 s.
TEST(RunSupervisor, SigtermEndsItWithZeroWithinThreeSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's folder.
  std::optional<testing::TempDir> own;
  const char* given = std::getenv("SUPERVISOR_TEST_RUN_DIR");
  if (!given) own.emplace();
  const std::filesystem::path dir = given ? std::filesystem::path(given) : own->path();
  testing::ScopedEnv pass("SUPERVISOR_TEST_RUN_DIR", dir.string());
  EXPECT_EXIT(
      {
        // The data folders are the test binary's own; no backend is ever reached.
        testing::ScopedEnv backend("RADADUV_BACKEND", "http://127.0.0.1:9");
        reload_config_for_testing();
        base::init_logging(dir / "service.log");
        std::thread([] {
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), SIGTERM);
        }).detach();
        const auto begun = std::chrono::steady_clock::now();
        const int code = run_supervisor();
        const bool prompt = std::chrono::steady_clock::now() - begun < 3300ms;
        base::logger("supervisor")->flush();
        // The child never returns to the test runner's end, which removes its data folders.
        std::error_code ec;
        std::filesystem::remove_all(std::getenv("TAVRO_TEST_DATA_ROOT"), ec);
        std::_Exit(prompt ? code : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = testing::read_bytes(dir / "service.log");
  EXPECT_NE(log.find("supervisor started (windows=False)"), std::string::npos) << log;
  EXPECT_NE(log.find("no interactive user → starting headless presence"), std::string::npos);
  EXPECT_NE(log.find("backend=http://127.0.0.1:9"), std::string::npos);
  EXPECT_NE(log.find("supervisor stopped"), std::string::npos);
}

}  // namespace
}  // namespace tavro_agent
