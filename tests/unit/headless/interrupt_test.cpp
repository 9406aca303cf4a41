/*
 * Checks InterruptGuard on POSIX systems only: while a guard lives, the first SIGINT or SIGTERM
 * runs its callback once, on a thread other than the one that raised the signal; later signals are
 * ignored, and handlers installed before the guard are not called. Destroying the guard puts the
 * earlier handlers back. A new guard starts with no signal left over from the previous one. A
 * guard ends quickly when no signal came, and a callback that throws does not reach the test.
 */
#include "tavro_agent/base/interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace tavro_agent::base {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms until pred holds or the limit passes, then checks once more, so a condition met
// right at the deadline still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

#ifndef _WIN32

// g_previous_hits counts calls to the handler installed before a guard; any nonzero value means a
// signal went past the guard.
std::atomic<int> g_previous_hits{0};
extern "C" void previous_handler(int) { g_previous_hits.fetch_add(1); }

// Installs a handler of the test's own for SIGINT and SIGTERM, restoring the defaults after.
struct PreviousHandlers {
  PreviousHandlers() {
    g_previous_hits = 0;
    // The test installs its own handlers in place of the defaults, so a signal the guard fails to
    // take is counted instead of ending the process.
    std::signal(SIGINT, previous_handler);
    std::signal(SIGTERM, previous_handler);
  }
  ~PreviousHandlers() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
};

TEST(InterruptGuard, FirstSignalCallsOnceAndLaterOnesAreIgnored) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    PreviousHandlers previous;
    std::atomic<int> calls{0};
    std::thread::id caller;
    {
      InterruptGuard guard([&] {
        caller = std::this_thread::get_id();
        calls.fetch_add(1);
      });
      std::raise(sig);
      ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
      // These extra signals of both kinds after the first must not run the callback again.
      std::raise(SIGTERM);
      std::raise(SIGINT);
      // The 100 ms pause gives any stray callback time to run before the count is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(calls.load(), 1);
      EXPECT_NE(caller, std::this_thread::get_id());  // never inside the handler
      EXPECT_EQ(g_previous_hits.load(), 0);
    }
    // The previous handling is back once the guard is gone.
    std::raise(sig);
    EXPECT_EQ(g_previous_hits.load(), 1);
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(InterruptGuard, NextGuardStartsFreshAndIgnoresNothingBeforeIt) {
  PreviousHandlers previous;
  {
    std::atomic<int> first{0};
    InterruptGuard guard([&] { first.fetch_add(1); });
    std::raise(SIGTERM);
    std::raise(SIGTERM);
    ASSERT_TRUE(eventually([&] { return first.load() == 1; }));
  }
  std::atomic<int> second{0};
  InterruptGuard guard([&] { second.fetch_add(1); });
  std::this_thread::sleep_for(100ms);
  // The second guard stays idle for 100 ms with no signal, so no signal from the first guard may
  // leak into it.
  EXPECT_EQ(second.load(), 0);  // nothing left over from the first guard
  std::raise(SIGINT);
  EXPECT_TRUE(eventually([&] { return second.load() == 1; }));
}

TEST(InterruptGuard, EndsPromptlyWithoutAnInterruptAndSurvivesAThrowingCallback) {
  PreviousHandlers previous;
  auto start = std::chrono::steady_clock::now();
  {
    InterruptGuard guard([] {});
  }
  // With no signal, the guard must still be destroyed within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  std::atomic<bool> ran{false};
  {
    InterruptGuard guard([&] {
      ran = true;
      throw std::runtime_error("boom");
    });
    std::raise(SIGTERM);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
  }
  // Throwing from the callback did not hand the signal on to the earlier handler.
  EXPECT_EQ(g_previous_hits.load(), 0);
}

#endif

}  // namespace
}  // namespace tavro_agent::base
