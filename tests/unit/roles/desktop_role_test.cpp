// The desktop role's window module, loaded for real: a module that cannot be used is a clear
// Spanish line on standard error and in agent.log with exit 1, never a crash; a sound one
// runs the update prompt and then the window, whose code is the exit code.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tavro_agent/desktop_role.h"
#include "tavro_agent/version.h"

namespace tavro_agent {
namespace {

using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

struct Desktop {
  int code = -1;
  std::string err;
  std::string log;
  std::string record;
};

Desktop run_with(const std::filesystem::path& module, std::vector<std::string> args = {}) {
  TempDir dir;
  ScopedEnv rec("FAKE_WINDOW_RECORD", (dir / "record").string());
  args.insert(args.begin(), "radaduv");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::ostringstream err;
  Desktop d;
  d.code = run_desktop(static_cast<int>(args.size()), argv.data(),
                       {dir / "logs" / "agent.log", module}, err);
  d.err = err.str();
  if (std::filesystem::exists(dir / "logs" / "agent.log"))
    d.log = read_bytes(dir / "logs" / "agent.log");
  if (std::filesystem::exists(dir / "record")) d.record = read_bytes(dir / "record");
  return d;
}

TEST(DesktopRole, AModuleThatCannotBeUsedIsAClearLineAndExit1) {
  TempDir dir;
  write_bytes(dir / "garbage.so", "not a library at all\n");
  const std::string missing = (dir / "libradaduv_window.so").string();
  struct Case {
    std::string module;
    std::string says;  // the whole line after "radaduv: ", up to the system's reason
  } cases[] = {
      {missing, "No se pudo cargar el módulo de la ventana " + missing + ": "},
      {(dir / "garbage.so").string(),
       "No se pudo cargar el módulo de la ventana " + (dir / "garbage.so").string() + ": "},
      {FAKE_MODULE_PARTIAL, std::string("El módulo de la ventana ") + FAKE_MODULE_PARTIAL +
                                " no es válido: le falta la entrada radaduv_run_window. "
                                "Reinstale RadadUV."},
      {FAKE_MODULE_OLD, std::string("El módulo de la ventana ") + FAKE_MODULE_OLD +
                            " es de la versión 0.0.1 y el programa de la " + kVersion +
                            ". Reinstale RadadUV."},
  };
  for (const Case& c : cases) {
    Desktop d = run_with(c.module);
    EXPECT_EQ(d.code, 1) << c.module;
    ASSERT_EQ(d.err.rfind("radaduv: " + c.says, 0), 0u) << d.err;
    EXPECT_EQ(d.err.find('\n'), d.err.size() - 1) << "one line: " << d.err;
    const std::string text = d.err.substr(9, d.err.size() - 10);
    EXPECT_NE(d.log.find(" ERROR tavro_agent.web: " + text + "\n"), std::string::npos) << d.log;
    // Nothing of a module that failed a check runs.
    EXPECT_EQ(d.record, "") << c.module;
  }
  // The system's reason is kept, without the path a second time.
  Desktop d = run_with(missing);
  EXPECT_NE(d.err.find("No such file or directory. Reinstale RadadUV.\n"), std::string::npos)
      << d.err;
}

TEST(DesktopRole, RunsThePromptThenTheWindowWithTheArguments) {
  ScopedEnv answer("FAKE_PROMPT_ANSWER", "0");
  ScopedEnv code("FAKE_WINDOW_CODE", "7");
  Desktop d = run_with(FAKE_MODULE, {"--otra", "--headless"});
  EXPECT_EQ(d.code, 7);
  EXPECT_EQ(d.record, "prompt --otra --headless\nwindow --otra --headless\n");
  EXPECT_EQ(d.err, "");
}

TEST(DesktopRoleDeathTest, AnUpdateHandedOverEndsTheProcessWith0AndNoWindow) {
  TempDir dir;
  ScopedEnv answer("FAKE_PROMPT_ANSWER", "1");
  ScopedEnv code("FAKE_WINDOW_CODE", "7");
  ScopedEnv rec("FAKE_WINDOW_RECORD", (dir / "record").string());
  auto desktop = [&dir] {
    std::ostringstream err;
    char name[] = "radaduv";
    char* argv[] = {name, nullptr};
    run_desktop(1, argv, {dir / "agent.log", FAKE_MODULE}, err);
    std::exit(3);  // not reached when the process ended where it must
  };
  EXPECT_EXIT(desktop(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_bytes(dir / "record"), "prompt\n");
}

TEST(DesktopRole, ABuildWithoutTheWindowSaysSo) {
  TempDir dir;
  std::ostringstream err;
  EXPECT_EQ(run_desktop_unavailable({dir / "agent.log", "unused"}, err), 1);
  const std::string line =
      "radaduv: Esta compilación no incluye la ventana del agente; use uno de sus modos sin "
      "ventana (--headless, --supervise).\n";
  EXPECT_EQ(err.str(), line);
  EXPECT_NE(read_bytes(dir / "agent.log").find(line.substr(9)), std::string::npos);
}

}  // namespace
}  // namespace tavro_agent
