// radaduv-tool as operators run it: a separate process, JSON on standard output.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent {
namespace {

using base::Json;

// Runs the built tool binary from the app folder with the given arguments and a 60 second limit,
// and returns its exit code and output.
tools::util::CommandResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), (testing::app_dir() / "radaduv-tool").string());
  return tools::util::run_cmd(args, 60);
}

// --list must exit 0 and print an array whose items have exactly name, requires_confirmation and
// description, in that order. Comparing the collected keys checks both the set and the order.
TEST(ToolCli, ListsTheRegistryAsJson) {
  auto r = tool({"--list"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json list = Json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  for (const auto& item : list) {
    ASSERT_TRUE(item.is_object());
    std::vector<std::string> keys;
    for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "requires_confirmation", "description"}));
  }
}

// An unknown tool name exits 1 with a JSON error on standard output, whether or not arguments
// follow.
TEST(ToolCli, ErrorsPrintAJsonErrorAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string error_prefix;
  } cases[] = {
      {{"no_such_tool"}, "Tool desconocida: no_such_tool"},
      {{"no_such_tool", "{}"}, "Tool desconocida: no_such_tool"},
  };
  for (const auto& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.code, 1);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r.out;
  }
  // With a real tool: arguments that are not a JSON object are refused before it runs.
  auto list = Json::parse(tool({"--list"}).out);
  // The remaining checks need a real tool; the first listed one is used, whatever it is.
  if (list.empty()) GTEST_SKIP() << "no tools registered";
  std::string name = list[0]["name"];
  // An array, malformed JSON and a bare string are each refused with exit 1 and an error member.
  for (std::string bad : {"[1]", "{oops", "\"text\""}) {
    auto r = tool({name, bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_TRUE(Json::parse(r.out).contains("error")) << r.out;
  }
  auto r = tool({name, R"({"definitely_not_a_parameter": 1})"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(Json::parse(r.out)["error"].get<std::string>().find("definitely_not_a_parameter"),
            std::string::npos);
}

// One process for many calls: each finished call is one line naming its input line; a call
// with "wait": false lets the next line start at once, and the run waits for it at the end.
TEST(ToolCli, BatchRunsOneCallPerLine) {
  // There are seven input lines: a call that does not wait, a blank line, a valid path_info,
  // non-JSON text, an unknown tool, array args and an unknown parameter.
  testing::TempDir dir;
  auto input = dir.path() / "calls.jsonl";
  std::ofstream(input) << R"({"tool": "execute_shell_command", "args": {"command": "sleep 1; echo tarde"}, "wait": false})"
                       << "\n\n"
                       << R"({"tool": "path_info", "args": {"path": "/"}})" << "\n"
                       << "no es json\n"
                       << R"({"tool": "no_such_tool"})" << "\n"
                       << R"({"tool": "path_info", "args": [1]})" << "\n"
                       << R"({"tool": "path_info", "args": {"nope": 1}})" << "\n";
  // The binary reads standard input, so sh redirects the file into it. $0 and $1 carry the binary
  // and input paths as separate arguments, so their text needs no quoting.
  auto r = tools::util::run_cmd(
      {"sh", "-c", "exec \"$0\" --batch < \"$1\"", (testing::app_dir() / "radaduv-tool").string(),
       input.string()},
      60);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<Json> lines;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    lines.push_back(Json::parse(r.out.substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << r.out;
  std::vector<long> order;
  for (const auto& l : lines) order.push_back(l["line"]);
  EXPECT_EQ(order, (std::vector<long>{3, 4, 5, 6, 7, 1}));
  EXPECT_TRUE(lines[0]["result"]["success"].get<bool>());
  EXPECT_NE(lines[1]["error"].get<std::string>().find("objeto JSON"), std::string::npos);
  EXPECT_EQ(lines[2]["error"], "Tool desconocida: no_such_tool");
  EXPECT_NE(lines[3]["error"].get<std::string>().find("objeto JSON"), std::string::npos);
  EXPECT_NE(lines[4]["error"].get<std::string>().find("nope"), std::string::npos);
  EXPECT_EQ(lines[5]["result"]["stdout"], "tarde\n");
  EXPECT_GE(lines[5]["ms"].get<long>(), 900);
}

}  // namespace
}  // namespace tavro_agent
