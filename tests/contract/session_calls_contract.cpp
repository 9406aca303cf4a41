// The session calls of this system, through the session bridge's portable steps: on Windows
// the console session's user is the one running the tests and a process launched on the
// console desktop is seen, waited on and ended through its own handle; elsewhere every
// answer is negative.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "contract/contract_platform.h"
#include "tavro_agent/platform/session_calls.h"
#include "tavro_agent/session_bridge.h"

namespace tavro_agent::contract {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(SessionCallsContract, TheConsoleSessionsUserIsTheRunningUser) {
  platform::SessionCalls& calls = platform::native_session_calls();
  SessionBridge bridge(calls);
  EXPECT_EQ(calls.on_windows(), kWindows);
  EXPECT_EQ(bridge.running_on_windows(), kWindows);
  auto session = bridge.active_console_session_id();
  if (!kWindows) {
    EXPECT_EQ(session, std::nullopt);
    EXPECT_FALSE(bridge.has_interactive_user());
    return;
  }
  ASSERT_TRUE(session.has_value());
  platform::SysHandle buffer = 0;
  std::uint32_t bytes = 0;
  ASSERT_TRUE(calls.WTSQuerySessionInformationW(platform::wts::kCurrentServerHandle, *session,
                                                platform::wts::kUserName, &buffer, &bytes))
      << calls.GetLastError();
  ASSERT_NE(buffer, 0u);
  std::string name = calls.wide_string_at(buffer, bytes);
  calls.WTSFreeMemory(buffer);
  EXPECT_EQ(name, running_user_name());
  EXPECT_TRUE(bridge.has_interactive_user());
}

TEST(SessionCallsContract, ALaunchedProcessIsWaitedOnAndEndedThroughItsHandle) {
  SessionBridge bridge(platform::native_session_calls());
  TempDir dir;
  const fs::path pid_file = dir.path / "pid";
  const fs::path marker = dir.path / "marker";
  const std::string command = "\"" + utf8(helper_program("contract_child")) + "\" sleep \"" +
                              utf8(pid_file) + "\" \"" + utf8(marker) + "\" 30";
  auto process = bridge.launch_on_console_desktop(command);
  if (!kWindows) {
    EXPECT_FALSE(process.has_value());
    return;
  }
  ASSERT_TRUE(process.has_value());
  struct Ender {
    ConsoleProcess& p;
    ~Ender() { p.terminate(); }
  } ender{*process};

  // The id is the child's own, as it reports it.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  long reported = 0;
  std::ifstream(pid_file) >> reported;
  EXPECT_EQ(reported, static_cast<long>(process->pid()));
  EXPECT_TRUE(process_alive(reported));
  EXPECT_EQ(process->state(), ConsoleProcess::State::Running);

  ASSERT_TRUE(process->terminate());
  EXPECT_TRUE(eventually([&] { return process->state() == ConsoleProcess::State::Ended; }));
  EXPECT_TRUE(eventually([&] { return !process_alive(reported); }));
  EXPECT_FALSE(fs::exists(marker));

  process->close();
  EXPECT_EQ(process->state(), ConsoleProcess::State::Unknown);
}

}  // namespace
}  // namespace tavro_agent::contract
