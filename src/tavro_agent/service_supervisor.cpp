#include "tavro_agent/service_supervisor.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/interrupt.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/headless.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/session_bridge.h"

namespace tavro_agent {

namespace {

std::shared_ptr<spdlog::logger> log() { return base::logger("supervisor"); }

const char* py_bool(bool b) { return b ? "True" : "False"; }

// How often a bounded wait for a helper's end looks at its handle.
constexpr std::chrono::milliseconds kHelperLook{100};

}  // namespace

// One in-service agent and the thread that runs it. The thread holds the agent and `ended`
// itself, never this record (which owns the thread), so a thread that is given up on can
// outlive the record safely.
struct AgentRun {
  std::shared_ptr<SupervisedAgent> agent;
  base::CancellationToken ended;  // fired by the thread as its last step
  std::thread thread;
  bool stop_requested = false;

  ~AgentRun() {
    if (!thread.joinable()) return;
    if (ended.cancelled()) {
      thread.join();
    } else {
      thread.detach();  // given up on: it ends on its own, holding what it uses
    }
  }
};

struct Supervisor::State {
  SupervisorDeps deps;
  SessionBridge* bridge = nullptr;
  base::Clock* clock = nullptr;
  base::CancellationToken stop_event;

  // Serialises starting and stopping the agent between the loop and `stop`.
  std::mutex transitions;
  std::unique_ptr<AgentRun> run;         // under `transitions`
  std::optional<ConsoleProcess> helper;  // under `transitions`
  bool helper_stop_requested = false;    // under `transitions`

  bool agent_running() const { return helper.has_value() || (run && !run->ended.cancelled()); }

  // An agent that still has to be told to stop (one already told and given up on is left to
  // end, never asked twice).
  bool agent_to_stop() const {
    return (helper && !helper_stop_requested) || (run && !run->stop_requested);
  }

  // Forgets what has ended since the last look: a helper that exited on its own, an agent
  // thread that has returned.
  void reap() {
    if (helper && helper->state() == ConsoleProcess::State::Ended) {
      if (!helper_stop_requested) {
        log()->warn("03b: helper exited on its own (pid={})", helper->pid());
      }
      helper.reset();
      helper_stop_requested = false;
    }
    if (run && run->ended.cancelled()) {
      if (!run->stop_requested) log()->warn("headless agent ended on its own");
      run.reset();
    }
  }

  void start_agent() {
    if (agent_running() || stop_event.cancelled()) return;
    try {
      auto identity = deps.load_identity();
      if (identity && identity->unattended_gui && bridge->running_on_windows()) {
        std::filesystem::path exe =
            deps.executable.empty() ? platform::executable_path() : deps.executable;
        auto u8 = exe.u8string();
        std::string command_line = "\"" + std::string(u8.begin(), u8.end()) + "\" --headless";
        auto process = bridge->launch_on_console_desktop(command_line);
        if (process) {
          log()->info("03b: núcleo lanzado en escritorio de consola (pid={})", process->pid());
          helper = std::move(process);
          helper_stop_requested = false;
          return;
        }
        log()->warn("03b: no se pudo lanzar el helper; fallback a headless en Session 0");
      }
    } catch (const std::exception& e) {
      log()->error("03b launch fallo; fallback a headless\n{}", base::describe_exception(e));
    }

    log()->info("no interactive user → starting headless presence");
    auto r = std::make_unique<AgentRun>();
    r->agent = std::shared_ptr<SupervisedAgent>(deps.make_agent());
    r->thread = std::thread([agent = r->agent, ended = r->ended] {
      try {
        agent->run();
      } catch (const std::exception& e) {
        log()->error("headless agent failed\n{}", base::describe_exception(e));
      } catch (...) {
        log()->error("headless agent failed\n{}", base::describe_current_exception());
      }
      ended.cancel();
    });
    run = std::move(r);
  }

  void stop_agent() {
    if (helper && !helper_stop_requested) {
      helper_stop_requested = true;
      try {
        helper->terminate();
        wait_for_helper();
      } catch (const std::exception& e) {
        log()->warn("ending the helper failed: {}", base::describe_exception(e));
      }
      if (helper->state() == ConsoleProcess::State::Running) {
        log()->warn(
            "03b: helper (pid={}) still running after {} s; not starting another until "
            "it ends",
            helper->pid(), kStopWait.count());
      } else {
        helper.reset();
        helper_stop_requested = false;
      }
    }
    if (run && !run->stop_requested) {
      run->stop_requested = true;
      log()->info("interactive user present → stopping headless presence (app-UI owns it)");
      try {
        run->agent->stop();
      } catch (const std::exception& e) {
        log()->warn("stopping the headless agent failed: {}", base::describe_exception(e));
      }
      clock->sleep_for(kStopWait, run->ended);
      if (run->ended.cancelled()) {
        run.reset();
      } else {
        log()->warn(
            "headless agent still running after {} s; not starting another until it "
            "ends",
            kStopWait.count());
      }
    }
  }

  void wait_for_helper() {
    const auto deadline = clock->now() + kStopWait;
    const base::CancellationToken never;
    while (helper->state() == ConsoleProcess::State::Running) {
      auto left = deadline - clock->now();
      if (left <= base::Clock::TimePoint::duration::zero()) return;
      clock->sleep_for(std::min(kHelperLook, std::chrono::ceil<std::chrono::milliseconds>(left)),
                       never);
    }
  }

  void turn() {
    std::lock_guard<std::mutex> lock(transitions);
    if (stop_event.cancelled()) return;
    reap();
    bool user = bridge->has_interactive_user();
    if (user && agent_to_stop()) {
      stop_agent();
    } else if (!user && !agent_running()) {
      start_agent();
    }
  }
};

Supervisor::Supervisor(SupervisorDeps deps) : s_(std::make_shared<State>()) {
  s_->deps = std::move(deps);
  s_->bridge = s_->deps.bridge ? s_->deps.bridge : &native_session_bridge();
  s_->clock = s_->deps.clock ? s_->deps.clock : &base::Clock::steady();
  if (!s_->deps.load_identity) s_->deps.load_identity = [] { return load_machine_identity(); };
  if (!s_->deps.make_agent) {
    s_->deps.make_agent = [] { return std::make_unique<HeadlessAgent>(); };
  }
}

Supervisor::~Supervisor() { stop(); }

void Supervisor::run() {
  log()->info("supervisor started (windows={})", py_bool(s_->bridge->running_on_windows()));
  while (!s_->stop_event.cancelled()) {
    try {
      s_->turn();
    } catch (const std::exception& e) {
      log()->error("supervisor loop error\n{}", base::describe_exception(e));
    } catch (...) {
      log()->error("supervisor loop error\n{}", base::describe_current_exception());
    }
    s_->clock->sleep_for(kPoll, s_->stop_event);
  }
  {
    std::lock_guard<std::mutex> lock(s_->transitions);
    s_->stop_agent();
  }
  log()->info("supervisor stopped");
}

void Supervisor::stop() {
  s_->stop_event.cancel();
  std::lock_guard<std::mutex> lock(s_->transitions);
  s_->stop_agent();
}

int run_supervisor() {
  Supervisor supervisor;
  base::InterruptGuard guard([&supervisor] { supervisor.stop(); });
  supervisor.run();
  return 0;
}

}  // namespace tavro_agent
