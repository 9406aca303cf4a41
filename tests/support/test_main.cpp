// Every test binary starts with its own data folders, so no test reads or writes the real
// user's or machine's agent files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "tavro_agent/config.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path root = fs::temp_directory_path() / ("tavro-data-" + std::to_string(rd()));
  fs::create_directories(root / "local");
  fs::create_directories(root / "programdata");
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("ProgramData", (root / "programdata").c_str(), 1);
  ::setenv("TAVRO_TEST_DATA_ROOT", root.c_str(), 1);
  tavro_agent::reload_config_for_testing();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
