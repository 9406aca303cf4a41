#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/worker_pool.h"

namespace tavro_agent::base {
namespace {

TEST(Logging, WritesTheAgentsLineFormatAndAppends) {
  testing::TempDir dir;
  auto file = dir / "agent.log";
  testing::write_bytes(file, "earlier line\n");
  init_logging(file);
  auto web = logger("web");
  web->info("hola {}", "mundo");
  logger("presence")->warn("reconnecting");
  web->error("boom");
  web->debug("not written");
  auto lines = split_lines(testing::read_bytes(file));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier line");
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  const char* tails[] = {"INFO tavro_agent.web: hola mundo", "WARNING tavro_agent.presence: reconnecting",
                         "ERROR tavro_agent.web: boom"};
  for (int i = 0; i < 3; ++i) {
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
  std::thread waiter([&] { EXPECT_EQ(answer.wait(&token), std::nullopt); });
  std::thread sleeper([&] { EXPECT_TRUE(token.wait_for(std::chrono::seconds(30))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token.cancel();
  token.cancel();
  waiter.join();
  sleeper.join();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(answer.set(3)) << "a later answer is ignored";
  token.on_cancel([&] { ++calls; });  // already fired: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Cancellation, OneShotDeliversTheFirstValueOnly) {
  OneShot<std::string> shot;
  std::thread t([&] { EXPECT_EQ(shot.wait(), "first"); });
  shot.set("first");
  EXPECT_FALSE(shot.set("second"));
  t.join();
}

TEST(WorkerPool, RunsTasksConcurrentlyAndCarriesExceptions) {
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
  auto failing = pool.submit([]() -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
}  // namespace tavro_agent::base
