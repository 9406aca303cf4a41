// Loading a library by its path at run time, as the desktop role loads the window module:
// from a folder with a non-ASCII name, its own dependency found beside it, and every failure
// an error with the system's reason, never a crash or a dialog box.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "contract/contract_platform.h"
#include "tavro_agent/platform/dynamic_module.h"

namespace tavro_agent::contract {
namespace {
namespace fs = std::filesystem;

#ifdef _WIN32
const char kSuffix[] = ".dll";
#else
const char kSuffix[] = ".so";
#endif

fs::path built(const std::string& name) {
  const fs::path bin(CONTRACT_BIN_DIR);
  return (name == "contract_module_dep" ? bin / "module_dep" : bin) / (name + kSuffix);
}

std::string load_error(const fs::path& path) {
  try {
    platform::load_module(path);
  } catch (const platform::ModuleLoadError& e) {
    return e.what();
  }
  return "(loaded)";
}

// One body, in this order: once the dependency is loaded the system would reuse it for the
// module that lacks it.
TEST(ModuleContract, LoadsByPathOnlyWithWhatItNeeds) {
  TempDir alone, complete;
  const std::string module = std::string("contract_module") + kSuffix;
  fs::copy_file(built("contract_module"), alone.path / module);
  { std::ofstream(alone.path / (std::string("texto") + kSuffix)) << "no soy una biblioteca\n"; }
  for (const fs::path& p : {alone.path / (std::string("ausente") + kSuffix),
                            alone.path / (std::string("texto") + kSuffix), alone.path / module}) {
    const std::string e = load_error(p);
    EXPECT_NE(e, "(loaded)") << utf8(p);
    EXPECT_FALSE(e.empty()) << utf8(p);
    EXPECT_NE(e.rfind(utf8(p), 0), 0u) << "the path is the caller's to name: " << e;
  }

  fs::copy_file(built("contract_module"), complete.path / module);
  fs::copy_file(built("contract_module_dep"),
                complete.path / (std::string("contract_module_dep") + kSuffix));
  platform::LoadedModule m = platform::load_module(complete.path / module);
  auto answer = reinterpret_cast<int (*)()>(platform::module_symbol(m, "contract_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(platform::module_symbol(m, "contract_module_missing"), nullptr);
  EXPECT_EQ(platform::module_symbol(platform::LoadedModule{}, "contract_module_answer"), nullptr);
}

}  // namespace
}  // namespace tavro_agent::contract
