/*
 * Tests three tools of the system group as the registry binds them for Linux. get_disk_usage_top
 * ranks a folder's subfolders and files by size. folder_sizes is the walk beneath it, with a
 * per-folder time budget. clamav_quick_scan picks its targets from USERPROFILE and TEMP. The trees
 * are built in temporary folders from files of known byte counts, so the expected megabyte figures
 * follow exactly. The scan test drives the real clamscan through a wrapper script placed first on
 * PATH.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/antivirus.h"
#include "tavro_agent/tools/disk.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/tools/system.h"

namespace tavro_agent::tools {
namespace {

// The group's rows as the registry binds them.
Registry& group_registry() {
  // Built on first use and shared by every test in this file.
  static Registry r({system_group()}, base::Os::Linux);
  return r;
}

using base::Json;
using testing::TempDir;
namespace fs = std::filesystem;

void make_file(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  // Writes that many 'a' bytes, so the file's size is exactly the count asked for; the stream
  // closes at the end of the statement.
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'a');
}

// Runs the tool through its registry row, as a caller of the registry would.
Json usage(const Json& args) { return group_registry().get("get_disk_usage_top")->runner(args); }

TEST(DiskUsageTop, DefaultPathDoesNotExistHere) {
  // With no path the tool looks at C:\, which does not exist here, and answers with an error
  // object instead of throwing.
  EXPECT_EQ(usage(Json::object()), (Json{{"error", "Ruta no existe: C:\\"}}));
  EXPECT_EQ(usage({{"path", "/no/such/place"}}), (Json{{"error", "Ruta no existe: /no/such/place"}}));
}

TEST(DiskUsageTop, SortsFoldersAndFilesAndFollowsNoLink) {
  TempDir t;
  const fs::path root = t / "root";
  // Sizes in MiB: big holds 3 + 2 = 5 over nested folders, small 1, top.iso 4 and note.txt 512 KiB
  // = 0.5; the 8 MiB outside folder is reachable only through links.
  make_file(root / "big" / "a.bin", 3 << 20);
  make_file(root / "big" / "deep" / "er" / "b.bin", 2 << 20);
  make_file(root / "small" / "c.bin", 1 << 20);
  fs::create_directories(root / "empty");
  make_file(root / "top.iso", 4 << 20);
  make_file(root / "note.txt", 512 << 10);
  make_file(t / "outside" / "huge.bin", 8 << 20);
  // If any link were followed, linked_dir (8) or small (1 + 8 = 9) would outrank big, and
  // linked_file would outrank top.iso, so the rankings below prove no link is followed.
  fs::create_directory_symlink(t / "outside", root / "linked_dir");
  fs::create_symlink(t / "outside" / "huge.bin", root / "linked_file");
  fs::create_directory_symlink(t / "outside", root / "small" / "inner_link");

  // limit 2 keeps the two largest of each kind: folders big 5.0 and small 1.0, files top.iso 4.0
  // and note.txt 0.5.
  Json r = usage({{"path", root.string()}, {"limit", 2}});
  EXPECT_EQ(r["path"], root.string());
  EXPECT_EQ(r["top_folders"], Json::parse(R"([{"path": ")" + (root / "big").string() +
                                          R"(", "size_mb": 5.0}, {"path": ")" +
                                          (root / "small").string() + R"(", "size_mb": 1.0}])"));
  EXPECT_EQ(r["top_files"], Json::parse(R"([{"path": ")" + (root / "top.iso").string() +
                                        R"(", "size_mb": 4.0}, {"path": ")" +
                                        (root / "note.txt").string() + R"(", "size_mb": 0.5}])"));

  // A limit of 0 still yields one folder, and 500 yields only the three real folders (big, small,
  // empty).
  EXPECT_EQ(usage({{"path", root.string()}, {"limit", 0}})["top_folders"].size(), 1u);
  EXPECT_EQ(usage({{"path", root.string()}, {"limit", 500}})["top_folders"].size(), 3u);
  // A file given as the path raises, unlike a missing path, which gets an error object.
  EXPECT_THROW(usage({{"path", (root / "top.iso").string()}}), std::runtime_error)
      << "a path that is not a folder escapes";
}

// A clock that moves one second each time it is read: a walk's budget of 4 s lets a few
// folders through and stops the rest, whatever the machine's speed.
struct TickingClock {
  double now = 0;
  // Adds one second before returning, so the first read gives 1.0 and every later read is one
  // more.
  double operator()() { return now += 1.0; }
};

TEST(FolderWalk, BudgetStopsAHugeFolderWithAPartialSizeAndResetsPerFolder) {
  TempDir t;
  fs::path chain = t / "huge";
  // Each pass writes a 1000-byte file and goes one level deeper: 30 nested folders with one file
  // each, 30000 bytes in all.
  for (int i = 0; i < 30; ++i) {
    make_file(chain / "f.bin", 1000);
    chain /= "d" + std::to_string(i);
  }
  // Two files, 2000 bytes, which must be counted in full.
  make_file(t / "small" / "f.bin", 1000);
  make_file(t / "small" / "x" / "f.bin", 1000);

  // The budget must cut the walk with one worker thread as well as with two.
  for (unsigned threads : {1u, 2u}) {
    auto clock = std::make_shared<TickingClock>();
    FolderWalkOptions o;
    // Held through a shared pointer, so every copy of this function advances the same counter.
    o.clock = [clock] { return (*clock)(); };
    o.threads = threads;
    auto sizes = folder_sizes({(t / "huge").string(), (t / "small").string()}, o);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_GT(sizes[0], 0u) << threads;
    EXPECT_LT(sizes[0], 30000u) << "the walk of the huge folder stopped early";
    EXPECT_LE(sizes[0], 10000u) << "a handful of folders fit in 4 ticks";
    // The budget restarts for each folder, so small gets all 2000 bytes even after huge has used
    // up its own.
    EXPECT_EQ(sizes[1], 2000u) << "the next folder has a budget of its own";
  }
  // Without the budget the walk sees everything.
  auto sizes = folder_sizes({(t / "huge").string()});
  // Default options set no clock budget, so all 30 levels are counted.
  EXPECT_EQ(sizes[0], 30000u);
}

// ---- clamav_quick_scan ----------------------------------------------------------------------


TEST(ClamScanTargets, DownloadsDesktopThenTheFolderEachOnlyIfPresent) {
  // Only Desktop under the profile and Downloads under TEMP exist, and each root is listed right
  // after its subfolder.
  TempDir t;
  fs::create_directories(t / "profile" / "Desktop");
  fs::create_directories(t / "tmp" / "Downloads");
  {
    testing::ScopedEnv profile("USERPROFILE", (t / "profile").string());
    // With TEMP unset, only the profile's pair appears.
    testing::ScopedEnv temp("TEMP", std::nullopt);
    EXPECT_EQ(clamav_scan_targets(), (std::vector<std::string>{(t / "profile" / "Desktop").string(),
                                                               (t / "profile").string()}));
  }
  testing::ScopedEnv profile("USERPROFILE", (t / "profile").string());
  testing::ScopedEnv temp("TEMP", (t / "tmp").string());
  EXPECT_EQ(clamav_scan_targets(),
            (std::vector<std::string>{(t / "profile" / "Desktop").string(),
                                      (t / "profile").string(),
                                      (t / "tmp" / "Downloads").string(), (t / "tmp").string()}));
  // A profile folder that does not exist contributes nothing, not even a path.
  testing::ScopedEnv gone("USERPROFILE", (t / "nobody").string());
  testing::ScopedEnv gone_too("TEMP", std::nullopt);
  EXPECT_TRUE(clamav_scan_targets().empty());
}

TEST(ClamScanTool, RealClamscanDetectsOurTestSignature) {
  TempDir t;
  // A signature database of our own: the MD5 of one file (clamscan's .hdb format).
  const std::string payload = "radaduv test payload: not a virus, matched by our own signature\n";
  // A zero-byte call only creates the parent folders; the next line writes the real content.
  make_file(t / "profile" / "Desktop" / "sample.bin", 0);
  std::ofstream(t / "profile" / "Desktop" / "sample.bin", std::ios::binary) << payload;
  make_file(t / "profile" / "clean.txt", 0);
  std::ofstream(t / "profile" / "clean.txt") << "hola\n";
  fs::create_directories(t / "db");
  // The first line of sigtool's output is cut after its last colon and given a signature name,
  // forming a one-line .hdb database.
  auto sig = util::run_cmd({"sigtool", "--md5", (t / "profile" / "Desktop" / "sample.bin").string()}, 30);
  ASSERT_EQ(sig.code, 0) << sig.err;
  std::string line = sig.out.substr(0, sig.out.find('\n'));
  line = line.substr(0, line.rfind(':') + 1) + "Radaduv.Test.Signature";
  std::ofstream(t / "db" / "radaduv.hdb") << line << "\n";

  // clamscan takes its databases from a fixed folder; a wrapper first on the search path adds
  // ours and records the arguments the tool gave.
  fs::create_directories(t / "bin");
  const fs::path wrapper = t / "bin" / "clamscan";
  // The wrapper writes each argument on its own line to args, then runs /usr/bin/clamscan with -d
  // pointing at the test database and the same arguments.
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (t / "args").string()
                         << "'\nexec /usr/bin/clamscan -d '" << (t / "db").string() << "' \"$@\"\n";
  // owner_all includes execute, which the PATH lookup needs.
  fs::permissions(wrapper, fs::perms::owner_all);
  testing::ScopedEnv path("PATH", (t / "bin").string() + ":" + std::getenv("PATH"));
  testing::ScopedEnv profile("USERPROFILE", (t / "profile").string());
  // With TEMP unset, the only targets are Desktop and the profile, which matches the recorded
  // arguments below.
  testing::ScopedEnv temp("TEMP", std::nullopt);

  Json r = group_registry().get("clamav_quick_scan")->runner(Json::object());
  EXPECT_EQ(r["available"], true);
  // clamscan exits with 1 when it finds an infected file.
  EXPECT_EQ(r["exit_code"], 1) << r.dump();
  const std::string report = r["report"].get<std::string>();
  EXPECT_NE(report.find("sample.bin: Radaduv.Test.Signature.UNOFFICIAL FOUND"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("clean.txt"), std::string::npos) << "-i lists infected files only";
  std::ifstream args(t / "args");
  std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  // The arguments are exactly -ri and the 50M size cap, then the targets in clamav_scan_targets
  // order.
  EXPECT_EQ(all, "-ri\n--max-filesize=50M\n" + (t / "profile" / "Desktop").string() + "\n" +
                     (t / "profile").string() + "\n");
}

TEST(ClamScanTool, MissingProgramAndNothingToScan) {
  TempDir t;
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  testing::ScopedEnv temp("TEMP", std::nullopt);
  EXPECT_EQ(clamav_quick_scan(),
            (Json{{"available", true}, {"reason", "no se hallaron carpetas a escanear"}}));
  // There are still no targets here, yet the missing program is what gets reported, so the program
  // lookup is answered before the target check.
  testing::ScopedEnv path("PATH", t.path().string());
  EXPECT_EQ(clamav_quick_scan(), (Json{{"available", false},
                                       {"reason", "clamscan no encontrado (PATH ni rutas conocidas)"}}));
}

}  // namespace
}  // namespace tavro_agent::tools
