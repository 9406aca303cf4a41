// The command runner's promises, held against the real processes of each system.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/contract_platform.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::contract {
namespace {
namespace fs = std::filesystem;
using tools::util::CommandResult;
using tools::util::run_cmd;

// Path of the contract_child helper as UTF-8, the form run_cmd's argument list takes.
std::string child() { return utf8(helper_program("contract_child")); }

TEST(RunnerContract, ExitStatusAndMissingProgram) {
  // Exit codes pass through unchanged; a program that cannot be found gets kNotFoundExit, no
  // output and the system's error text in err.
  EXPECT_EQ(run_cmd({child(), "exit", "3"}, 30).code, 3);
  EXPECT_EQ(run_cmd({child(), "exit", "0"}, 30).code, 0);
  CommandResult missing = run_cmd({"tavro-no-such-program-4711"}, 30);
  EXPECT_EQ(missing.code, tools::util::kNotFoundExit);
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(missing.err.empty()) << "the system's reason is kept";
}

TEST(RunnerContract, TimeOutKillsTheChildAndReportsExactly) {
  TempDir dir;
  fs::path pid_file = dir.path / "pid", marker = dir.path / "survived";
  // The child writes its pid and is asked to sleep for 15; with a 1 s limit, run_cmd must report
  // exactly code 124, empty out and "timeout" in err.
  CommandResult r = run_cmd({child(), "sleep", utf8(pid_file), utf8(marker), "15"}, 1.0);
  EXPECT_EQ(r, (CommandResult{124, "", "timeout"}));
  long pid = 0;
  // The pid file shows the child started, so process_alive can then check that it was ended and
  // not merely abandoned.
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0) << "the child never started";
  EXPECT_FALSE(process_alive(pid)) << "the timed-out child still runs";
  EXPECT_FALSE(fs::exists(marker)) << "the child ran to its end: nothing was killed";
}

TEST(RunnerContract, OutputLineEndsAndBadBytes) {
  CommandResult r = run_cmd({child(), "bytes"}, 30);
  EXPECT_EQ(r.code, 0);
  // Line ends arrive as \n, and the child's 0xFF byte must come back as decoded_byte_ff gives it
  // on this system.
  EXPECT_EQ(r.out, "uno\ndos" + decoded_byte_ff() + "\n");
  EXPECT_EQ(r.err, "aviso\n");
}

TEST(RunnerContract, ArgumentsArriveAsGiven) {
  // Each case is hard for some quoting rule: blanks, quotes, cmd metacharacters, percent signs,
  // backslashes trailing or before quotes, the empty argument and tabs.
  const std::vector<std::string> args = {
      "con espacio",
      "comilla \"doble\"",
      "comilla 'simple'",
      "a&b",
      "100%",
      "%PATH%",
      "^caret",
      "ñandú",
      "\xF0\x9F\x98\x80",
      "",
      "\\",
      "dir\\",
      "con espacio\\",
      "\\\"",
      "a\\\\\"b",
      "\t",
      "x y\tz",
  };
  std::vector<std::string> argv = {child(), "echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_cmd(argv, 30);
  ASSERT_EQ(r.code, 0) << r.err;
  // unhex_lines turns the child's lines back into strings, so the list must match args element by
  // element, the empty one included.
  EXPECT_EQ(unhex_lines(r.out), args);
}

TEST(RunnerContract, WorkingFolder) {
  TempDir dir;
  // The third run_cmd argument sets the child's working folder; fs::equivalent accepts any
  // spelling of the same folder.
  CommandResult r = run_cmd({child(), "cwd"}, 30, dir.path);
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = unhex_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(fs::equivalent(from_utf8(lines[0]), dir.path)) << lines[0];
}

}  // namespace
}  // namespace tavro_agent::contract
