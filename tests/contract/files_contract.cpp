// Files that hold state: replaced whole, readable by their owner only.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "contract/contract_platform.h"
#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/platform/file_security.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::contract {
namespace {
namespace fs = std::filesystem;
using platform::FileAccess;

// Binary mode keeps CR LF and every byte as stored; a file that cannot be opened reads as empty.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both cases write to the same target, so the second write replaces the first file and its access
// list is read from that replacement.
TEST(FilesContract, AccessListsReadBack) {
  if (!keeps_access_lists()) GTEST_SKIP() << "this system does not keep access lists";
  TempDir dir;
  struct Case {
    FileAccess access;
    std::vector<std::string> want;
  } cases[] = {{FileAccess::OwnerOnly, {"owner"}},
               {FileAccess::MachineWide, machine_wide_entries()}};
  for (const auto& c : cases) {
    fs::path target = dir.path / from_utf8("identidad ñ \xF0\x9F\x98\x80.json");
    // The access is applied to the temporary file the callback is handed, so what is read back is
    // the access the replacement brought with it.
    base::write_file_atomic(target, "{\"k\":1}", [&](const fs::path& temp) {
      platform::apply_file_access(temp, c.access);
    });
    EXPECT_EQ(read_all(target), "{\"k\":1}");
    EXPECT_EQ(access_entries(target), c.want) << static_cast<int>(c.access);
  }
}

TEST(FilesContract, ReplacementSurvivesAKillAtAnyPoint) {
  TempDir dir;
  fs::path target = dir.path / from_utf8("notas ñ.txt");
  // Two 262144-byte contents, the same size the child writes, so a torn or mixed file matches
  // neither.
  const std::string a(1 << 18, 'a'), b(1 << 18, 'b');
  base::write_file_atomic(target, a);
  // The writer is killed by the runner's time-out at a different moment each round.
  for (double limit : {0.05, 0.1, 0.17, 0.25, 0.4, 0.6}) {
    auto r = tools::util::run_cmd({utf8(helper_program("contract_child")), "atomic", utf8(target)},
                                  limit);
    ASSERT_EQ(r.code, tools::util::kTimeoutExit) << r.err;
    std::string now = read_all(target);
    EXPECT_TRUE(now == a || now == b) << "round " << limit << ": " << now.size() << " bytes";
  }
  // The child applies OwnerOnly to each temporary file, so whatever survived the kills must be
  // owner-only.
  if (keeps_access_lists()) {
    EXPECT_EQ(access_entries(target), (std::vector<std::string>{"owner"}));
  }
}

}  // namespace
}  // namespace tavro_agent::contract
