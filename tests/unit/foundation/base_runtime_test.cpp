/*
 * Exercises the base runtime pieces. It checks the log line format, and how CancellationToken and
 * OneShot interact on cancel, abandon and late answers. It covers WorkerPool concurrency and
 * exception carrying, and ManualClock sleeps driven by advance() or a token. It also checks that
 * ThreadSet reuses idle threads and waits for every job in join_all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/thread_set.h"
#include "tavro_agent/base/worker_pool.h"

namespace tavro_agent::base {
namespace {

TEST(Logging, WritesTheAgentsLineFormatAndAppends) {
  testing::TempDir dir;
  auto file = dir / "agent.log";
  testing::write_bytes(file, "earlier line\n");
  // The existing line is kept, so logging appends rather than truncates.
  init_logging(file);
  auto web = logger("web");
  web->info("hola {}", "mundo");
  logger("presence")->warn("reconnecting");
  web->error("boom");
  // No line is added, so the file holds four lines: the earlier one and three new ones.
  web->debug("not written");
  auto lines = split_lines(testing::read_bytes(file));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier line");
  // Date, time and comma-separated milliseconds, followed by a space.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  const char* tails[] = {"INFO tavro_agent.web: hola mundo", "WARNING tavro_agent.presence: reconnecting",
                         "ERROR tavro_agent.web: boom"};
  for (int i = 0; i < 3; ++i) {
    // Offset by one to skip the pre-existing line.
    const std::string& line = lines[static_cast<size_t>(i) + 1];
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_TRUE(ends_with(line, tails[i])) << line;
  }
}

TEST(Cancellation, WakesWaitersAndRunsCallbacksOnce) {
  CancellationToken token;
  std::atomic<int> calls{0};
  token.on_cancel([&] { ++calls; });
  OneShot<int> answer;
  // A wait given a token yields nullopt once the token is cancelled.
  std::thread waiter([&] { EXPECT_EQ(answer.wait(&token), std::nullopt); });
  // Returns true because cancellation, not the 30 s timeout, ends the wait.
  std::thread sleeper([&] { EXPECT_TRUE(token.wait_for(std::chrono::seconds(30))); });
  // Gives both threads a chance to start waiting; the test holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token.cancel();
  // The second cancel must not run the callback again, so calls stays at 1.
  token.cancel();
  waiter.join();
  sleeper.join();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(answer.set(3)) << "a later answer is ignored";
  // The callback registered before cancel has already counted 1, so this brings calls to 2.
  token.on_cancel([&] { ++calls; });  // already fired: runs at once
  EXPECT_EQ(calls, 2);
}

// A waiter woken by the token may return before the token's callback (which abandons its
// one-shot) has finished; removing the callback must wait for it, or the waiter frees the
// one-shot under it.
TEST(Cancellation, RemovingACallbackWaitsForItToFinish) {
  CancellationToken token;
  std::atomic<bool> started{false}, release{false}, finished{false};
  size_t id = token.on_cancel([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  // The callback blocks this thread until release is set.
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    token.remove_callback(id);
    EXPECT_TRUE(finished) << "returned while the callback still ran";
    removed = true;
  });
  // For 100 ms the remover must still be blocked inside remove_callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed);
  release = true;
  remover.join();
  canceller.join();
}

TEST(Cancellation, OneShotDeliversTheFirstValueOnly) {
  OneShot<std::string> shot;
  // Whether the thread starts waiting before or after set, it receives "first".
  std::thread t([&] { EXPECT_EQ(shot.wait(), "first"); });
  shot.set("first");
  EXPECT_FALSE(shot.set("second"));
  t.join();
}

TEST(WorkerPool, RunsTasksConcurrentlyAndCarriesExceptions) {
  // Two workers: both tasks can be inside the 50 ms sleep at once, giving peak 2.
  WorkerPool pool(2);
  std::atomic<int> inside{0}, peak{0};
  auto task = [&] {
    int now = ++inside;
    peak = std::max(peak.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    return now;
  };
  auto a = pool.submit(task);
  auto b = pool.submit(task);
  a.get();
  b.get();
  EXPECT_EQ(peak, 2);
  // The thrown exception travels through the future and is rethrown by get().
  auto failing = pool.submit([]() -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Cancellation, AnAbandonedOneShotRunsItsHookOnceAndRefusesALateValue) {
  OneShot<bool> shot;
  int hooks = 0;
  shot.on_abandon([&] { ++hooks; });
  CancellationToken stop;
  std::thread t([&] { EXPECT_FALSE(shot.wait(&stop).has_value()); });
  stop.cancel();
  t.join();
  // After the cancelled wait and this explicit abandon, the hook has run exactly once.
  shot.abandon();
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(shot.set(true));
  // Abandoning leaves the one-shot's done() token cancelled.
  EXPECT_TRUE(shot.done().cancelled());

  OneShot<bool> answered;
  answered.on_abandon([&] { ++hooks; });
  answered.set(false);
  answered.abandon();  // too late: the answer stands
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(answered.peek(), false);
}

TEST(ManualClock, SleepsEndWhenTheClockReachesThemOrTheirTokenFires) {
  using namespace std::chrono_literals;
  ManualClock clock;
  CancellationToken wake;
  std::atomic<int> woken{-1};
  std::thread sleeper([&] { woken = clock.sleep_for(80s, wake) ? 1 : 0; });
  // Blocks until the sleeper is registered, so the advance cannot happen before the sleep begins.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 79.9 s: 100 ms short of the 80 s deadline.
  clock.advance(79'900ms);
  // Real time for a wrongly woken sleeper to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, -1) << "woke before its deadline";
  clock.advance(100ms);
  sleeper.join();
  // sleep_for returns false when the deadline ends it and true when the token does.
  EXPECT_EQ(woken, 0);

  std::thread early([&] { woken = clock.sleep_for(60s, wake) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // wake stays cancelled from here on.
  wake.cancel();
  early.join();
  EXPECT_EQ(woken, 1);
  // sleeps() records each requested duration in order.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{80s, 60s}));

  // A one-shot waited for on the clock: answered in time, or given up at its deadline.
  OneShot<bool> late;
  // Starts as true so that a nullopt result is visible.
  std::optional<bool> got = true;
  std::thread waiter([&] { got = wait_on(late, clock, 80s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(80s);
  waiter.join();
  EXPECT_FALSE(got.has_value());
  OneShot<bool> quick;
  std::thread answering([&] { got = wait_on(quick, clock, 80s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  quick.set(true);
  answering.join();
  EXPECT_EQ(got, true);

  // With auto_advance, a sleep moves the clock forward by its whole duration at once.
  ManualClock fast(/*auto_advance=*/true);
  const auto t0 = fast.now();
  EXPECT_FALSE(fast.sleep_for(2s, CancellationToken()));
  EXPECT_EQ(fast.now() - t0, 2s);
}

TEST(ThreadSet, ReusesAnIdleThreadAndJoinsEveryJob) {
  ThreadSet set("test");
  std::mutex mu;
  std::vector<std::thread::id> ids;
  auto record = [&] {
    std::lock_guard<std::mutex> l(mu);
    ids.push_back(std::this_thread::get_id());
  };
  set.spawn(record);
  // Waits up to about 500 ms for the first job to record its thread.
  for (int i = 0; i < 100 && [&] { std::lock_guard<std::mutex> l(mu); return ids.empty(); }(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The thread is idle again (a busy machine may take a while to get it there).
  for (int i = 0; i < 1000 && set.idle_threads() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(set.idle_threads(), 1u);
  // Runs on the idle thread, so ids[0] and ids[1] match.
  set.spawn(record);
  // Let it run before the next jobs: a thread that finished one of them could take it first.
  for (int i = 0; i < 1000 && [&] { std::lock_guard<std::mutex> l(mu); return ids.size() < 2; }();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Two jobs at once need two threads; join_all waits for both, and for a failing job.
  std::atomic<int> done{0};
  set.spawn([&] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); ++done; });
  set.spawn([&] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); ++done; });
  // A throwing job must not stop join_all from returning.
  set.spawn([] { throw std::runtime_error("logged, not fatal"); });
  set.join_all();
  EXPECT_EQ(done, 2);
  // Only the two record jobs push ids; the later jobs do not.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
}

}  // namespace
}  // namespace tavro_agent::base
