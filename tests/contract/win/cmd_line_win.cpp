// cmd.exe's own command line, run for real: the command after "/d /s /c" reaches cmd as the
// user wrote it, double quotes included (cmd knows no \").
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "contract/contract_platform.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::contract {
namespace {
namespace fs = std::filesystem;
using tools::util::CommandResult;

// The argument list execute_shell_command gives for shell "cmd".
CommandResult cmd(const std::string& command) {
  return tools::util::run_cmd({"cmd.exe", "/d", "/s", "/c", command}, 30);
}

TEST(CmdLine, QuotedTextFoldersAndProgramsReachCmdAsWritten) {
  TempDir dir;
  const fs::path folder = dir.path / "carpeta con blanco";
  fs::create_directories(folder);
  std::ofstream(folder / "fichero uno.txt") << "x";
  const char* comspec = std::getenv("ComSpec");
  ASSERT_NE(comspec, nullptr);
  struct Case {
    std::string command;
    std::string out;
  } cases[] = {
      {"echo \"hola\"", "\"hola\"\n"},
      {"dir /b \"" + utf8(folder) + "\"", "fichero uno.txt\n"},
      {"\"" + std::string(comspec) + "\" /c echo desde programa", "desde programa\n"},
      {"echo uno& echo dos", "uno\ndos\n"},
      {"cd /d \"" + utf8(folder) + "\" && type \"fichero uno.txt\"", "x"},
  };
  for (const auto& c : cases) {
    CommandResult r = cmd(c.command);
    EXPECT_EQ(r.code, 0) << c.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.command;
  }
}

}  // namespace
}  // namespace tavro_agent::contract
