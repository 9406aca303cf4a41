// The work folder and the files inside it: nothing somebody prepared is ever used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "tavro_agent/platform/private_files.h"

namespace tavro_agent::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, FreshOwnerOnlyAndNeverAPlantedName) {
  testing::TempDir dir;
  // Predictable names planted by somebody else: folders, links to a folder they can read, and
  // a dangling link.
  fs::create_directory(dir / "elsewhere");
  // Planted names: a plain folder with the bare prefix, two links to a readable folder, and a
  // dangling link.
  fs::create_directory(dir / "radaduv_upd_");
  fs::create_directory_symlink(dir / "elsewhere", dir / "radaduv_upd_0");
  fs::create_directory_symlink(dir / "elsewhere", dir / "radaduv_upd_XXXXXX");
  fs::create_symlink(dir / "missing", dir / "radaduv_upd_1");
  const std::set<fs::path> planted = {dir / "elsewhere", dir / "radaduv_upd_",
                                      dir / "radaduv_upd_0", dir / "radaduv_upd_XXXXXX",
                                      dir / "radaduv_upd_1"};
  std::set<fs::path> made;
  ::umask(0);  // a permissive umask must not widen the folder
  // Five calls must give five fresh folders, none of them a planted name.
  for (int i = 0; i < 5; ++i) {
    fs::path p = create_private_folder(dir.path(), "radaduv_upd_");
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_EQ(p.filename().string().rfind("radaduv_upd_", 0), 0u);
    EXPECT_GT(p.filename().string().size(), std::string("radaduv_upd_").size());
    EXPECT_FALSE(planted.count(p)) << p;
    struct stat st {};
    // lstat does not follow links, so a planted symlink would not pass as a directory.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Exactly 0700 even though the umask is 0.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_TRUE(fs::is_empty(p));
    made.insert(p);
  }
  ::umask(022);
  EXPECT_EQ(made.size(), 5u);
  // Nothing was created through the links into elsewhere.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(NewFile, CreatedExclusivelyWithItsMode) {
  testing::TempDir dir;
  testing::write_bytes(dir / "taken", "theirs");
  fs::create_symlink(dir / "taken", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"taken", "link", "dangling"}) {
    // An existing file, a link to it and a dangling link all throw, and none of them is followed.
    EXPECT_THROW(NewFile(dir / name), fs::filesystem_error) << name;
  }
  EXPECT_EQ(testing::read_bytes(dir / "taken"), "theirs");
  // The dangling link's target was not created.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  for (bool executable : {false, true}) {
    const fs::path p = dir / (executable ? "run.sh" : "data");
    {
      NewFile f(p, executable);
      // Writes append in order; the second close does nothing more.
      f.write("abc");
      f.write(std::string(100000, 'x'));
      f.close();
      f.close();
    }
    EXPECT_EQ(testing::read_bytes(p), "abc" + std::string(100000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // 0755 for an executable, 0600 otherwise.
    EXPECT_EQ(st.st_mode & 07777, executable ? 0755u : 0600u);
  }
}

}  // namespace
}  // namespace tavro_agent::platform
