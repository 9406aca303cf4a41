// The long-lived child (a local driver and the browser it starts): what it receives of us,
// its process group, and that ending it ends everything it started, also when we die.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "support/child_program.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/child_process.h"

namespace tavro_agent::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Running, not a zombie waiting for its parent.
bool alive(pid_t pid) {
  std::string stat = testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

std::string wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::string text = testing::read_bytes(p);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(10ms);
  }
  return testing::read_bytes(p);
}

TEST(ChildProcess, GetsTheFileAnEmptyInputAGroupOfItsOwnAndNoDescriptorOfOurs) {
  testing::TempDir dir;
  auto log = dir / "driver.log";
  testing::write_bytes(log, "earlier run\n");
  // A descriptor of ours without close-on-exec, as a library might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  std::unique_ptr<ChildProcess> child;
  // Started from a thread that ends at once, as a tool's worker may: the child must not die
  // with that thread (Linux's parent-death signal follows the forking thread).
  std::thread([&] {
    child = ChildProcess::start(
        {"sh", "-c",
         "echo out; echo err >&2; if read x; then echo input; else echo no-input; fi; "
         "ls /proc/$$/fd | tr '\\n' ' '; echo; exec sleep 30"},
        log);
  }).join();
  ::close(leaked);
  ASSERT_TRUE(child);
  std::string text;
  for (int i = 0; i < 500 && base::split_lines(text).size() < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    text = testing::read_bytes(log);
  }
  auto lines = base::split_lines(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "earlier run");  // appended, never truncated
  EXPECT_EQ(lines[1], "out");
  EXPECT_EQ(lines[2], "err");
  EXPECT_EQ(lines[3], "no-input");
  EXPECT_EQ(lines[4], "0 1 2 ");
  const pid_t pid = static_cast<pid_t>(child->pid());
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(child->running());
  child->end_tree(2s);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(alive(pid));
}

// What the child started: a member of its group, and one that left the group and its
// session (setsid) and was orphaned at once, as Chrome's crash handler does.
struct TreeCase {
  const char* what;
  const char* trap;  // the shell's (and, through ignored signals, its children's) reply to TERM
  std::chrono::milliseconds grace;
  std::chrono::milliseconds at_least, at_most;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }

class EndTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(EndTree, EndsTheChildItsGroupAndWhatLeftTheGroupWithinTheGrace) {
  const TreeCase& c = GetParam();
  testing::TempDir dir;
  auto pids = dir / "pids";
  std::string script = std::string(c.trap) +
                       " sleep 1000 & in_group=$!; "
                       "(setsid sleep 1001 & echo $! > \"$1.away\"); "
                       "echo $in_group > \"$1\"; wait";
  auto child = ChildProcess::start({"/bin/sh", "-c", script, "sh", pids.string()}, dir / "log");
  const pid_t in_group = std::stoi(wait_for_file(pids));
  const pid_t away = std::stoi(wait_for_file(pids.string() + ".away"));
  ASSERT_EQ(::getpgid(in_group), child->pid());
  for (int i = 0; i < 100 && ::getsid(away) != away; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::getsid(away), away) << "the escapee has a session of its own";

  auto t0 = Clock::now();
  child->end_tree(c.grace);
  auto took = Clock::now() - t0;
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(alive(static_cast<pid_t>(child->pid())));
  EXPECT_FALSE(alive(in_group));
  EXPECT_FALSE(alive(away));
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  child->end_tree(c.grace);  // again: nothing left to do
}

INSTANTIATE_TEST_SUITE_P(ChildProcess, EndTree,
                         ::testing::Values(
                             // A child that ends when asked is not kept waiting for the grace.
                             TreeCase{"polite", "", 10s, 0ms, 3s},
                             // One that ignores the request is killed once the grace has passed.
                             TreeCase{"stubborn", "trap '' TERM;", 300ms, 300ms, 3s}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ChildProcess, EndsWhenTheAgentIsKilled) {
  testing::TempDir dir;
  testing::ChildProgram holder(CHILD_HOLDER, {(dir / "log").string(), "sleep", "1000"});
  std::string line = holder.line();
  ASSERT_FALSE(line.empty());
  const pid_t child = std::stoi(line);
  ASSERT_TRUE(alive(child));
  holder.stop(SIGKILL);
  EXPECT_TRUE(gone_within(child, 3s)) << "the child outlived the agent";
  if (alive(child)) ::kill(child, SIGKILL);
}

TEST(ChildProcess, RefusesACommandItCannotStartAsGiven) {
  testing::TempDir dir;
  using namespace std::string_literals;
  EXPECT_THROW(ChildProcess::start({"/bin/echo", "a\0b"s}, dir / "log"), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir / "log")) << "nothing starts, no file is made";
  EXPECT_THROW(ChildProcess::start({"tavro-no-such-driver"}, dir / "log"), std::system_error);
  EXPECT_THROW(ChildProcess::start({"/bin/true"}, dir / "missing" / "log"), std::system_error);
}

}  // namespace
}  // namespace tavro_agent::platform
