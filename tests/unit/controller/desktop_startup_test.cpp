// The Windows steps before the window: mutex and DPI awareness with its fallback.

#include <gtest/gtest.h>

#include "tavro_agent/platform/desktop_startup.h"

namespace tavro_agent::testing {
namespace {

struct RecordingCalls : platform::DesktopStartupCalls {
  // Each call is recorded by name and answers with its configured result, so the test can check
  // both the order of the steps and which ones ran.
  bool hold_named_mutex(const std::string& name) override {
    calls.push_back("mutex:" + name);
    return mutex_ok;
  }
  bool set_process_dpi_awareness(int value) override {
    calls.push_back("awareness:" + std::to_string(value));
    return awareness_ok;
  }
  bool set_process_dpi_aware() override {
    calls.push_back("aware");
    return aware_ok;
  }
  std::vector<std::string> calls;
  bool mutex_ok = true, awareness_ok = true, aware_ok = true;
};

TEST(DesktopStartup, WindowsStepsAndFallbacks) {
  struct Case {
    bool mutex_ok, awareness_ok, aware_ok;
    std::vector<std::string> calls;
  };
  const std::string mutex = "mutex:RoderEVOzidoRozivazad";
  // The mutex is taken first, then the process awareness call with value 2. The plain aware call
  // happens only when the awareness call fails. A failed mutex does not stop the steps after it.
  std::vector<Case> cases = {
      {true, true, true, {mutex, "awareness:2"}},
      {true, false, true, {mutex, "awareness:2", "aware"}},
      {false, false, false, {mutex, "awareness:2", "aware"}},  // failures are carried past
  };
  for (const auto& c : cases) {
    RecordingCalls calls;
    calls.mutex_ok = c.mutex_ok;
    calls.awareness_ok = c.awareness_ok;
    calls.aware_ok = c.aware_ok;
    platform::prepare_desktop_process(base::Os::Windows, calls);
    EXPECT_EQ(calls.calls, c.calls);
  }
}

TEST(DesktopStartup, NothingOnMacAndLinux) {
  // On macOS and Linux no startup call is made at all.
  for (auto os : {base::Os::MacOS, base::Os::Linux}) {
    RecordingCalls calls;
    platform::prepare_desktop_process(os, calls);
    EXPECT_TRUE(calls.calls.empty());
  }
  // The native calls here are the ones that do nothing.
  EXPECT_NO_THROW(platform::prepare_desktop_process(base::current_os(),
                                                    platform::native_desktop_startup_calls()));
}

}  // namespace
}  // namespace tavro_agent::testing
