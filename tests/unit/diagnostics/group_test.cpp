// The diagnostics group: the same six rows everywhere, bound to the running platform's set.
#include <gtest/gtest.h>

#include "support.h"
#include "support/catalogue.h"
#include "support/fake_runner.h"
#include "tavro_agent/tools/diagnostics.h"

namespace tavro_agent::tools {
namespace {

using base::Os;

TEST(DiagnosticsGroup, RowsMatchTheCatalogueOnEveryPlatform) {
  const std::vector<std::string> names{"list_startup_items",    "get_event_log_errors",
                                       "network_diagnostics",   "check_windows_updates",
                                       "uninstall_app",         "install_diagnostic_tools"};
  for (Os os : {Os::Windows, Os::MacOS, Os::Linux}) {
    auto rows = diagnostics_group().load(os);
    ASSERT_EQ(rows.size(), names.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].name, names[i]);
      bool found = false;
      for (const auto& info : testing::catalogue()) {
        if (info.name != rows[i].name) continue;
        found = true;
        EXPECT_EQ(rows[i].requires_confirmation, info.requires_confirmation) << info.name;
        EXPECT_EQ(rows[i].description, info.description) << info.name;
      }
      EXPECT_TRUE(found) << rows[i].name;
    }
  }
}

TEST(DiagnosticsGroup, LoadsTheSetOfThePlatformAndBindsArguments) {
  struct Case {
    Os os;
    std::string program;
  } cases[] = {{Os::Windows, "powershell"}, {Os::MacOS, "log"}, {Os::Linux, "journalctl"}};
  for (const auto& c : cases) {
    base::ScopedPlatformForTesting scope(c.os);
    testing::ProgramsOnPath path({"journalctl"});
    testing::ScopedFakeRunner run;
    run.fake.otherwise({0, "", ""});
    auto rows = diagnostics_group().load(c.os);
    Json r = rows[1].runner(Json{{"days", "0"}});
    EXPECT_EQ(run.fake.only_call().argv[0], c.program);
    EXPECT_EQ(r["days"], 1);
    EXPECT_EQ(r["log_name"], "System");  // the default
    EXPECT_EQ(rows[4].runner(Json{{"app_id", "a b"}})["error"], "app_id invalido");
    EXPECT_THROW(rows[4].runner(Json::object()), base::ToolArgumentError);
  }
}

}  // namespace
}  // namespace tavro_agent::tools
