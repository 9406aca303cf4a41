/*
 * Checks SessionBridge against ScriptedSessionCalls, which each case scripts (console session,
 * user name, failing or raising calls). The script records every call, launch and resource it
 * hands out. Each test builds a fresh script, then either asks the bridge a question or launches
 * kCommand. It checks the answer, the recorded launch arguments and call order, and that
 * expect_balanced holds once every returned process is gone. Failure cases also read the log
 * through LogCapture to see which failures the bridge reports and which pass silently.
 */
#include "tavro_agent/session_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tavro_agent/platform/standin/scripted_session_calls.h"
#include "unit/supervisor/log_capture.h"

namespace tavro_agent {
namespace {

using platform::ScriptedSessionCalls;
namespace wts = platform::wts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests compare the launched token's session against this id, so it only has to differ from
// wts::kInvalidSessionId.
constexpr std::uint32_t kConsole = 3;
// A quoted path with spaces plus an argument, so the launch must pass the command line through as
// one unchanged string.
const std::string kCommand = "\"C:\\Program Files\\RadadUV\\radaduv.exe\" --headless";

// Nothing handed out is left open, released twice or used after its release.
void expect_balanced(const ScriptedSessionCalls& calls) {
  EXPECT_THAT(calls.open_resources(), IsEmpty());
  EXPECT_THAT(calls.bad_releases(), IsEmpty());
  EXPECT_THAT(calls.uses_after_release(), IsEmpty());
}

// The script does provide a console session and a user, so each negative answer has to come from
// the platform check and not from missing data.
TEST(SessionBridge, OffWindowsEveryAnswerIsNegativeWithoutCallingAnything) {
  ScriptedSessionCalls calls(/*windows=*/false);
  calls.set_console_session(kConsole);
  calls.set_user("alice");
  SessionBridge bridge(calls);
  EXPECT_FALSE(bridge.running_on_windows());
  EXPECT_EQ(bridge.active_console_session_id(), std::nullopt);
  EXPECT_FALSE(bridge.has_interactive_user());
  EXPECT_EQ(bridge.launch_on_console_desktop(kCommand), std::nullopt);
  // No recorded calls at all shows the platform is checked before any session call is made.
  EXPECT_THAT(calls.calls(), IsEmpty());

  // This system's own bridge answers the same way.
  SessionBridge& native = native_session_bridge();
  // native_session_bridge() is the process's own bridge, and this test expects the platform it
  // runs on to be non-Windows.
  EXPECT_FALSE(native.running_on_windows());
  EXPECT_EQ(native.active_console_session_id(), std::nullopt);
  EXPECT_FALSE(native.has_interactive_user());
  EXPECT_EQ(native.launch_on_console_desktop(kCommand), std::nullopt);
}

// One row of the interactive-user table: a label for SCOPED_TRACE, a script applied after the
// console session is set, and the expected answer.
struct UserCase {
  const char* what;
  std::function<void(ScriptedSessionCalls&)> script;
  bool present;
};

// Each row gets its own script and bridge, so no failure set by one row reaches the next.
TEST(SessionBridge, InteractiveUserOnlyWithANonBlankNameAndEveryBufferIsFreed) {
  const UserCase cases[] = {
      {"a user (also a locked screen)", [](auto& c) { c.set_user("alice"); }, true},
      {"a name with blanks around", [](auto& c) { c.set_user(" \tJosé Núñez \r\n"); }, true},
      {"no session at the console",
       [](auto& c) {
         c.set_user("alice");
         // The name stays set, so a false answer here comes only from the missing console session.
         c.set_console_session(wts::kInvalidSessionId);
       },
       false},
      {"the logon screen (empty name)", [](auto& c) { c.set_user(""); }, false},
      {"a blank name", [](auto& c) { c.set_user(" \t "); }, false},
      {"no buffer",
       [](auto& c) {
         c.set_user("alice");
         // The query succeeds but returns no buffer, and the bridge must answer no user instead of
         // reading it.
         c.set_null_name_buffer(true);
       },
       false},
      {"the query fails",
       [](auto& c) {
         c.set_user("alice");
         c.fail("WTSQuerySessionInformationW");
       },
       false},
      {"the session id call raises",
       [](auto& c) {
         c.set_user("alice");
         // throw_in makes the named call raise, and the expected false shows has_interactive_user
         // catches it instead of letting it escape.
         c.throw_in("WTSGetActiveConsoleSessionId");
       },
       false},
      {"reading the buffer raises",
       [](auto& c) {
         c.set_user("alice");
         // Raising while the returned buffer is read must still leave that buffer freed, which
         // expect_balanced checks.
         c.throw_in("wide_string_at");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSessionCalls calls;
    calls.set_console_session(kConsole);
    c.script(calls);
    SessionBridge bridge(calls);
    // Three questions on one bridge: every answer is computed afresh and every call frees its own
    // buffer, so nothing builds up across calls.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bridge.has_interactive_user(), c.present);
    expect_balanced(calls);
  }
}

TEST(SessionBridge, LaunchWithTheUsersTokenMovedToTheConsoleSession) {
  testing::LogCapture log;
  ScriptedSessionCalls calls;
  calls.set_console_session(kConsole);
  calls.set_user("alice");
  SessionBridge bridge(calls);
  {
    auto process = bridge.launch_on_console_desktop(kCommand);
    ASSERT_TRUE(process.has_value());
    // Exactly one process runs, and its pid is the one the returned handle reports.
    EXPECT_THAT(calls.running_processes(), ElementsAre(process->pid()));
    // Only the process handle is still held: tokens and the thread handle are closed.
    EXPECT_THAT(calls.open_resources(), ElementsAre("process"));

    // launches() records the token and the CreateProcessAsUserW arguments of each launch.
    auto launches = calls.launches();
    ASSERT_EQ(launches.size(), 1u);
    const auto& a = launches[0].args;
    // Even with a user logged on, the launch uses a duplicate token that has been moved to
    // kConsole.
    EXPECT_EQ(launches[0].token_kind, "token:duplicate");
    EXPECT_EQ(launches[0].token_session, kConsole);
    EXPECT_EQ(a.application_name, std::nullopt);
    EXPECT_EQ(a.command_line, kCommand);
    EXPECT_FALSE(a.inherit_handles);
    EXPECT_EQ(a.creation_flags, 0x08000400u);
    EXPECT_FALSE(a.environment);
    EXPECT_EQ(a.current_directory, std::nullopt);
    // The interactive window station's default desktop, so the process appears on the console
    // user's screen.
    EXPECT_EQ(a.desktop, "winsta0\\default");

    EXPECT_EQ(process->state(), ConsoleProcess::State::Running);
    // The script ends the process from outside, and state() must see that through the handle still
    // held.
    ASSERT_TRUE(calls.end_process(process->pid()));
    EXPECT_EQ(process->state(), ConsoleProcess::State::Ended);
  }
  // Checked after the block, so the ConsoleProcess has already been destroyed and its process
  // handle released.
  expect_balanced(calls);
  // A successful launch writes no line naming the launch method.
  EXPECT_FALSE(log.has("launch_on_console_desktop"));
}

TEST(SessionBridge, AtTheLogonScreenTheServicesOwnTokenIsDuplicated) {
  ScriptedSessionCalls calls;
  calls.set_console_session(kConsole);
  calls.set_user("");  // nobody logged on: no user token
  SessionBridge bridge(calls);
  auto process = bridge.launch_on_console_desktop(kCommand);
  ASSERT_TRUE(process.has_value());
  auto launches = calls.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].token_kind, "token:duplicate");
  EXPECT_EQ(launches[0].token_session, kConsole);
  auto c = calls.calls();
  // Index of a call's first occurrence, or c.size() when it is absent, so an absent call compares
  // as later than every present one.
  auto at = [&](const std::string& name) {
    return std::find(c.begin(), c.end(), name) - c.begin();
  };
  // The user token is asked for first, and only after it fails is the service's own token opened,
  // then duplicated, moved and used, in that order.
  EXPECT_LT(at("WTSQueryUserToken"), at("OpenProcessToken"));
  EXPECT_LT(at("OpenProcessToken"), at("DuplicateTokenEx"));
  EXPECT_LT(at("DuplicateTokenEx"), at("SetTokenInformation"));
  EXPECT_LT(at("SetTokenInformation"), at("CreateProcessAsUserW"));
  // Dropping the process releases its handle before the balance check.
  process.reset();
  expect_balanced(calls);
}

struct LaunchCase {
  const char* what;
  std::function<void(ScriptedSessionCalls&)> script;
  bool launched;
  const char* logged;  // a piece of the log, or null for none of the bridge's lines
};

TEST(SessionBridge, EveryFailedLaunchStepAnswersNoneAndReleasesWhatItOpened) {
  const LaunchCase cases[] = {
      {"no console session", [](auto& c) { c.set_console_session(wts::kInvalidSessionId); }, false,
       nullptr},
      {"no user token and no own token",
       [](auto& c) {
         // Both token sources fail, whatever the error codes, so nothing can be launched and the
         // bridge logs nothing.
         c.fail("WTSQueryUserToken", 1008);
         c.fail("OpenProcessToken", 5);
       },
       false, nullptr},
      {"the user's token cannot be duplicated", [](auto& c) { c.fail("DuplicateTokenEx"); }, false,
       nullptr},
      {"the own token cannot be duplicated",
       [](auto& c) {
         c.fail("WTSQueryUserToken", 1008);
         c.fail("DuplicateTokenEx");
       },
       false, nullptr},
      {"moving the token fails (not checked)", [](auto& c) { c.fail("SetTokenInformation"); }, true,
       nullptr},
      {"the process cannot be created", [](auto& c) { c.fail("CreateProcessAsUserW", 1314); },
       false, "ERROR tavro_agent.session: launch_on_console_desktop CreateProcessAsUser err=1314"},
      {"creating the process raises", [](auto& c) { c.throw_in("CreateProcessAsUserW"); }, false,
       "ERROR tavro_agent.session: launch_on_console_desktop crashed\nstd::runtime_error: "
       "CreateProcessAsUserW raised (scripted)"},
      {"duplicating raises", [](auto& c) { c.throw_in("DuplicateTokenEx"); }, false,
       "launch_on_console_desktop crashed"},
      {"asking for the user's token raises", [](auto& c) { c.throw_in("WTSQueryUserToken"); },
       false, "launch_on_console_desktop crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    ScriptedSessionCalls calls;
    calls.set_console_session(kConsole);
    calls.set_user("alice");
    // The row's script runs after the defaults, so it may override the console session or the
    // user.
    c.script(calls);
    SessionBridge bridge(calls);
    {
      auto process = bridge.launch_on_console_desktop(kCommand);
      EXPECT_EQ(process.has_value(), c.launched);
      EXPECT_EQ(calls.running_processes().size(), c.launched ? 1u : 0u);
    }
    // After the inner block every handle must be closed, including the tokens a row opened before
    // its failing step.
    expect_balanced(calls);
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    } else {
      // Rows without an expected line must leave nothing at all from the bridge's logger, so those
      // failures stay silent.
      EXPECT_FALSE(log.has("tavro_agent.session")) << log.text();
    }
  }
}

TEST(SessionBridge, ConsoleProcessEndsThroughItsOwnHandleAndClosesItOnce) {
  ScriptedSessionCalls calls;
  calls.set_console_session(kConsole);
  calls.set_user("alice");
  SessionBridge bridge(calls);
  auto first = bridge.launch_on_console_desktop(kCommand);
  auto second = bridge.launch_on_console_desktop(kCommand);
  ASSERT_TRUE(first && second);
  // Two distinct processes let the checks below tell which one was ended.
  ASSERT_NE(first->pid(), second->pid());

  // Moved twice: one handle, closed once, by whoever holds it last.
  ConsoleProcess moved = std::move(*first);
  // Resetting the moved-from optional must not close the handle that moved now owns.
  first.reset();
  ConsoleProcess held = std::move(moved);
  // terminate works through the last holder's handle and ends only first's process.
  EXPECT_TRUE(held.terminate());
  EXPECT_EQ(held.state(), ConsoleProcess::State::Ended);
  EXPECT_THAT(calls.running_processes(), ElementsAre(second->pid()));
  held.close();
  // After close the handle is released: state() answers Unknown and terminate answers false
  // without touching the released handle.
  EXPECT_EQ(held.state(), ConsoleProcess::State::Unknown);
  EXPECT_FALSE(held.terminate());
  // Letting go of a handle does not end its process.
  const std::uint32_t other = second->pid();
  // Destroying the ConsoleProcess closes its handle only; the process keeps running.
  second.reset();
  EXPECT_THAT(calls.running_processes(), ElementsAre(other));
  expect_balanced(calls);
}

}  // namespace
}  // namespace tavro_agent
