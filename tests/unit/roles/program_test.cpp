// The built program as a user starts it: a host role runs without the window's libraries and
// ends with 0 on SIGTERM; a service switch on this system fails with the platform's text.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_program.h"
#include "support/temp_dir.h"
#include "tavro_agent/config.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using testing::app_dir;
using testing::ChildProgram;
using testing::ScopedEnv;

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void host_role_runs_and_stops(const char* role) {
  ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv backend("RADADUV_BACKEND", "http://127.0.0.1:9");
  const auto log = PROGRAM_DATA_DIR() / "service.log";
  std::filesystem::remove(log);
  ChildProgram agent((app_dir() / "radaduv").string(), {role, "--ignored"});
  // Without a machine-wide identity it waits for provisioning.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text_of(log).find("waiting") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(text_of(log).find("HeadlessAgent starting"), std::string::npos) << text_of(log);
  const std::string maps = text_of("/proc/" + std::to_string(agent.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << "Qt is loaded";
  EXPECT_EQ(maps.find("radaduv_window"), std::string::npos) << "the window module is loaded";

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  // Well inside systemd's stop time-out; a stop left to the next keep-alive would not be.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(text_of(log).find("HeadlessAgent stopped"), std::string::npos) << text_of(log);
}

// On Linux "--supervise" always runs the headless agent, in its own process.
TEST(Program, HostRolesRunWithoutTheWindowAndEndWith0OnSigterm) {
  for (const char* role : {"--headless", "--supervise"}) {
    SCOPED_TRACE(role);
    host_role_runs_and_stops(role);
  }
}

TEST(Program, ServiceSwitchesFailOnThisSystemWithThePlatformsText) {
  const std::string exe = (app_dir() / "radaduv").string();
  for (const char* sw : {"--service-install", "--service-remove", "--service-start",
                         "--service-stop", "--service-run"}) {
    // Standard error alone; nothing on standard output.
    ChildProgram p("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1 >/dev/null", exe, sw});
    EXPECT_EQ(p.rest(), "El servicio solo está disponible en Windows.\n") << sw;
    EXPECT_EQ(p.wait(), 1) << sw;
  }
}

}  // namespace
}  // namespace tavro_agent
