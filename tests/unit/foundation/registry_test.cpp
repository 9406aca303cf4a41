/*
 * Exercises the tool registry built from ToolGroup values, each a name plus a load function that
 * returns ToolRow entries for an Os. The helpers build one plain group with a single bound tool.
 * They also build desktop groups whose loader either returns rows from its declared list or
 * throws. FakeCustom stands in for a CustomToolSource whose entries lose to a built-in of the same
 * name. The tests cover the confirmation policy that combines the backend flag with auto mode,
 * lookup precedence, argument checking in runners, the shared fallback when a desktop loader
 * throws, the platform refusal, and that built-in rows match the catalogue in order.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/catalogue.h"
#include "tavro_agent/auto_mode.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {
namespace {

using base::Os;

// Runner body for list_processes: it echoes the limit it receives, so a test can see what value
// reached the tool after binding, for example 5 when the args hold {"limit": 5}.
Json echo_limit(int64_t limit) {
  Json j = Json::object();
  j["success"] = true;
  j["limit"] = limit;
  return j;
}

// Non-desktop group whose loader ignores the Os and yields one row: list_processes, with no
// confirmation and an optional limit that defaults to 20.
ToolGroup plain_group() {
  return {"system", [](Os) {
            return std::vector<ToolRow>{tool_row("list_processes", false, "Listar procesos",
                                                 echo_limit, {optional("limit", 20)})};
          }};
}

// The declared list is what the registry falls back to. With fails set the loader throws a display
// error; otherwise it turns each declared entry into a row whose runner reports success.
ToolGroup desktop_group(std::vector<ToolInfo> declared, bool fails) {
  ToolGroup g;
  g.name = "gui";
  g.desktop = true;
  g.declared = declared;
  // declared and fails are captured by value so the loader stays valid after this function
  // returns.
  g.load = [declared, fails](Os) -> std::vector<ToolRow> {
    if (fails) throw std::runtime_error("cannot open display :0");
    std::vector<ToolRow> rows;
    for (const auto& d : declared)
      rows.push_back({d.name, d.requires_confirmation, d.description,
                      [](const Json&) { return Json{{"success", true}}; }});
    return rows;
  };
  return g;
}

// Custom tool source backed by a map. reloads counts reload calls so a test can see the registry
// pass turn-start reloads through.
class FakeCustom : public CustomToolSource {
 public:
  std::map<std::string, ToolEntry> tools;
  int reloads = 0;
  std::optional<ToolEntry> get_custom(const std::string& name) override {
    auto it = tools.find(name);
    if (it == tools.end()) return std::nullopt;
    return it->second;
  }
  void reload() override { ++reloads; }
};

// Each case is tool, auto mode, backend flag and expected ask. With the flag off nothing asks, and
// with the flag on and auto mode off the tool asks. With both on, only names in DESTRUCTIVE still
// ask: empty_recycle_bin and uninstall_app ask, while execute_script and delete_custom_tool do
// not.
TEST(ConfirmationPolicy, CombinesTheBackendFlagWithAutoMode) {
  struct Case {
    const char* tool;
    bool auto_mode, base, asks;
  } cases[] = {{"execute_script", false, false, false}, {"delete_path", true, false, false},
               {"execute_script", false, true, true},   {"execute_script", true, true, false},
               {"empty_recycle_bin", true, true, true}, {"delete_custom_tool", true, true, false},
               {"uninstall_app", true, true, true},     {"read_file", false, true, true}};
  for (const auto& c : cases)
    EXPECT_EQ(requires_confirmation_in_mode(c.tool, c.auto_mode, c.base), c.asks) << c.tool;
  // The destructive set holds exactly seven names and does not include delete_custom_tool, which
  // is why that tool is silent in auto mode above.
  EXPECT_EQ(DESTRUCTIVE().size(), 7u);
  EXPECT_FALSE(DESTRUCTIVE().count("delete_custom_tool"));
}

TEST(Registry, BuiltInsWinOverCustomToolsAndCustomOnesFillIn) {
  Registry reg({plain_group()}, Os::Linux);
  auto custom = std::make_shared<FakeCustom>();
  // This custom entry reuses a built-in name and is marked as needing confirmation, so the
  // assertions below can tell which entry the registry returns.
  custom->tools["list_processes"] = {[](const Json&) { return Json("custom"); }, true, "impostor"};
  custom->tools["my_tool"] = {[](const Json&) { return Json("mine"); }, true, "Mi herramienta"};
  reg.set_custom_source(custom);
  EXPECT_EQ(reg.get("list_processes")->description, "Listar procesos");
  EXPECT_FALSE(reg.requires_confirmation("list_processes"));
  EXPECT_EQ(reg.description("my_tool"), "Mi herramienta");
  EXPECT_TRUE(reg.requires_confirmation("my_tool"));
  EXPECT_EQ(reg.get("my_tool")->runner(nullptr), "mine");
  // An unknown name gives no entry and no confirmation, and its description is the name itself.
  EXPECT_FALSE(reg.get("nope"));
  EXPECT_FALSE(reg.requires_confirmation("nope"));
  EXPECT_EQ(reg.description("nope"), "nope");
  // The turn-start reload reaches the custom source exactly once.
  reg.reload_custom_at_turn_start();
  EXPECT_EQ(custom->reloads, 1);
}

// The bound runner passes 5 through to echo_limit. An extra user member throws an error whose
// message quotes 'user'.
TEST(Registry, UnknownArgumentFailsNamingItBeforeTheToolRuns) {
  Registry reg({plain_group()}, Os::Linux);
  auto runner = reg.get("list_processes")->runner;
  EXPECT_EQ(runner(Json::parse(R"({"limit": 5})"))["limit"], 5);
  try {
    runner(Json::parse(R"({"limit": 5, "user": "root"})"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("'user'"), std::string::npos);
  }
}

// The first desktop group fails and the second loads. The loader's message becomes the registry's
// reason. All three desktop tools, including the one from the group that loaded, answer with one
// fixed failure embedding that message, whatever arguments they get.
TEST(Registry, DesktopGroupsFallBackTogetherWithTheLoadingError) {
  std::vector<ToolInfo> gui{{"gui_click", false, "Click del raton"},
                            {"gui_session_start", true, "Iniciar sesion de automatizacion de pantalla"}};
  std::vector<ToolInfo> ui{{"ui_get_tree", false, "Listar elementos UI de la app activa o indicada"}};
  Registry reg({plain_group(), desktop_group(gui, true), desktop_group(ui, false)}, Os::Linux);
  EXPECT_EQ(reg.desktop_unavailable_reason(), "cannot open display :0");
  for (const char* name : {"gui_click", "gui_session_start", "ui_get_tree"}) {
    auto e = reg.get(name);
    ASSERT_TRUE(e) << name;
    Json r = e->runner(Json::parse(R"({"x": 1, "anything": true})"));
    EXPECT_EQ(r, Json::parse(R"J({"success": false, "error": "GUI/escritorio no disponible en este equipo (cannot open display :0)"})J"));
  }
  // Fallback rows keep their declared confirmation flag, and the non-desktop group still runs
  // normally.
  EXPECT_TRUE(reg.requires_confirmation("gui_session_start"));
  EXPECT_EQ(reg.get("list_processes")->runner(nullptr)["success"], true);

  // When no desktop loader throws, the reason is empty and the loaded runners are used.
  Registry ok({desktop_group(gui, false), desktop_group(ui, false)}, Os::Linux);
  EXPECT_EQ(ok.desktop_unavailable_reason(), "");
  EXPECT_EQ(ok.get("gui_click")->runner(nullptr)["success"], true);
}

// Os::Other is refused at construction. rfind at position 0 checks that the message starts with
// the given prefix.
TEST(Registry, RefusesUnsupportedPlatforms) {
  try {
    Registry reg({plain_group()}, Os::Other);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Plataforma no soportada: ", 0), 0u) << e.what();
  }
}

// Every registered built-in row holds to the catalogue: same flag and description, in the
// catalogue's order, with no name outside it.
TEST(Catalogue, RegisteredRowsMatchTheCatalogue) {
  // The catalogue fixture must hold 93 entries, so a change to it has to update this count.
  const auto& expected = testing::catalogue();
  ASSERT_EQ(expected.size(), 93u);
  // Each platform is simulated in turn, so rows registered on only some platforms are all checked
  // against the same list.
  for (Os os : {Os::Linux, Os::Windows, Os::MacOS}) {
    base::ScopedPlatformForTesting scope(os);
    Registry reg(builtin_groups(), os);
    size_t next = 0;
    for (const auto& row : reg.rows()) {
      // Scan forward from just after the previous match. A row that sits earlier in the catalogue,
      // or is absent from it, ends at expected.size() and fails. This enforces both order and
      // membership while still allowing catalogue names that a platform does not register.
      size_t at = next;
      while (at < expected.size() && expected[at].name != row.name) ++at;
      ASSERT_LT(at, expected.size()) << row.name << " is not in the catalogue or out of order";
      EXPECT_EQ(row.requires_confirmation, expected[at].requires_confirmation) << row.name;
      EXPECT_EQ(row.description, expected[at].description) << row.name;
      EXPECT_TRUE(row.runner) << row.name;
      next = at + 1;
    }
  }
}

}  // namespace
}  // namespace tavro_agent::tools
