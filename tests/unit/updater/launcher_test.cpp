// The native launcher starts a program of its own session, with nothing of ours inherited.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "tavro_agent/platform/launcher.h"

namespace tavro_agent::platform {
namespace {

namespace fs = std::filesystem;

// Polls up to 1000 times at 10 ms, about 10 s, until the file holds the marker; otherwise returns
// what exists, or "" if there is no file.
std::string wait_for_file(const fs::path& p, const std::string& last_line_start) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) {
      std::string text = testing::read_bytes(p);
      if (text.find(last_line_start) != std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(p) ? testing::read_bytes(p) : "";
}

TEST(NativeLauncher, OwnSessionDevNullStreamsNoOtherDescriptorAddedEnvironment) {
  testing::TempDir dir;
  const fs::path out = dir / "report";
  // A descriptor of ours that a careless start would hand down.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  ::setenv("RADADUV_LAUNCH_REPLACED", "old", 1);
  LaunchRequest req;
  req.program = "/bin/sh";
  // "sh" fills $0, so $1 is the report path; the child writes a .tmp file and renames it, so the
  // report appears only when complete.
  req.args = {"-c",
              "t=\"$1.tmp\"\n"
              "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\" >> \"$t\"\n"
              "for fd in /proc/$$/fd/*; do l=$(readlink \"$fd\"); echo \"fd ${fd##*/} $l\" >> "
              "\"$t\"; done\n"
              "echo \"added=$RADADUV_LAUNCH_ADDED\" >> \"$t\"\n"
              "echo \"replaced=$RADADUV_LAUNCH_REPLACED\" >> \"$t\"\n"
              "echo end >> \"$t\"; mv \"$t\" \"$1\"\n",
              "sh", out.string()};
  // Non-ASCII letters, &, % and quotes must reach the child unchanged.
  req.env = {{"RADADUV_LAUNCH_ADDED", "José & 50% \"x\""}, {"RADADUV_LAUNCH_REPLACED", "new"}};
  long pid = native_launcher()->start(req);
  ::close(leaked);
  ::unsetenv("RADADUV_LAUNCH_REPLACED");
  ASSERT_GT(pid, 0);
  const std::string report = wait_for_file(out, "end");
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);

  // Field 6 of /proc stat is the session id; equal to the pid means the child leads its own
  // session.
  EXPECT_NE(report.find("sid=" + std::to_string(pid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 0 /dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 1 /dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 2 /dev/null\n"), std::string::npos) << report;
  // Listed before any redirection: 0-2 and the one the listing itself opens; the descriptor
  // of ours is not there.
  EXPECT_EQ(report.find("fd " + std::to_string(leaked) + " /dev/null\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("added=José & 50% \"x\"\n"), std::string::npos) << report;
  EXPECT_NE(report.find("replaced=new\n"), std::string::npos) << report;
}

TEST(NativeLauncher, MissingProgramThrows) {
  LaunchRequest req;
  req.program = "/nonexistent/program";
  // A missing program is reported by a throw, not by a pid.
  EXPECT_THROW(native_launcher()->start(req), std::system_error);
}

}  // namespace
}  // namespace tavro_agent::platform
