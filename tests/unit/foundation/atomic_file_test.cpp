/*
 * Checks that write_file_atomic writes through a hidden temporary file beside the target. The
 * temporary name must start with "." and end in ".tmp", stay valid UTF-8, be no longer than
 * max(name length, 17) bytes, and be gone afterwards. A test hook records the temporary path into
 * g_temp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::base {
namespace {

namespace fs = std::filesystem;

// Global, because the hook is a plain function pointer and cannot capture.
fs::path g_temp;

TEST(AtomicFile, TheTemporaryNameIsNeverLongerThanTheFinalOne) {
  testing::TempDir dir;
  std::string cjk;
  // Each character is 3 UTF-8 bytes: 84 × 3 = 252.
  for (int i = 0; i < 84; ++i) cjk += "记";  // 252 bytes
  const std::string names[] = {
      "a",
      "agent.json",
      std::string(19, 'n'),
      std::string(255, 'x'),
      cjk + ".md",              // 255 bytes, the longest a name may be
      cjk.substr(3) + ".json",  // a cut that must step back to a character boundary
  };
  // Unary + turns the captureless lambda into a function pointer.
  set_atomic_write_hook_for_testing(+[](const fs::path& temp) { g_temp = temp; });
  for (const auto& name : names) {
    // Cleared so a path left from the previous name cannot pass.
    g_temp.clear();
    const fs::path target = dir / name;
    write_file_atomic(target, "contenido");
    EXPECT_EQ(testing::read_bytes(target), "contenido") << name;
    const std::string temp = g_temp.filename().string();
    EXPECT_EQ(g_temp.parent_path(), dir.path()) << name;
    // Short names get a floor of 17 bytes: "a" allows a 17-byte temporary name.
    EXPECT_LE(temp.size(), std::max<size_t>(name.size(), 17)) << temp;
    // A cut inside a character would be altered by lossy decoding, so equality shows the cut fell
    // on a boundary.
    EXPECT_EQ(decode_utf8_lossy(temp), temp) << "cut inside a character: " << temp;
    EXPECT_TRUE(starts_with(temp, ".") && ends_with(temp, ".tmp")) << temp;
    EXPECT_FALSE(fs::exists(g_temp));
  }
  // Reset so later tests write without the hook.
  set_atomic_write_hook_for_testing(nullptr);
}

}  // namespace
}  // namespace tavro_agent::base
