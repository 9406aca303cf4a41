// The tray's check mark after the unattended switch in a build without that operation: the
// controller reports the stored state back, whatever the click asked for.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tavro_agent/web_app/api.h"

namespace tavro_agent::testing {
namespace {

struct MarkTray : web_app::TrayControl {
  void set_remote(bool) override {}
  void set_unattended(bool enabled) override {
    std::lock_guard<std::mutex> lock(mu);
    marks.push_back(enabled);
  }
  std::mutex mu;
  std::vector<bool> marks;
};

TEST(TrayReport, UnavailableSwitchReportsTheStoredStateBack) {
  struct Case {
    bool stored;
    bool asked;
  };
  for (Case c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    web_app::ApiDeps deps;
    deps.load_identity = [c] {
      Identity id;
      id.unattended_enabled = c.stored;
      return id;
    };
    web_app::Api api(std::move(deps));
    api.set_unattended(c.asked);  // no tray yet: nothing to report to
    auto tray = std::make_shared<MarkTray>();
    api.set_tray(tray);
    api.set_unattended(c.asked);
    EXPECT_EQ(tray->marks, std::vector<bool>{c.stored}) << "stored " << c.stored;
  }
}

}  // namespace
}  // namespace tavro_agent::testing
