// The file tools' system part with names that are not ASCII: a file written under such a name
// is listed, resolved, read and appended to under that same name, in a folder of such a name.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "contract/contract_platform.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::contract {
namespace {

namespace fd = tools::files_detail;

TEST(FileNamesContract, NonAsciiNameWrittenListedResolvedAndRead) {
  TempDir dir;
  const std::string folder = fd::utf8(dir.path);
  // Accents, a character outside the BMP (a surrogate pair on Windows) and a blank.
  const std::string name =
      "informe \xC3\xB1"
      "and\xC3\xBA \xF0\x9F\x98\x80.txt";
  const std::string joined = fd::join_path(folder, name);
  const std::filesystem::path path = fd::resolve_path(joined);
  EXPECT_EQ(fd::utf8(path.filename()), name);

  std::error_code ec;
  std::string refused;
  // A longer first content: the second write must replace it, not overwrite its start.
  ASSERT_TRUE(
      fd::write_bytes(path, "un borrador m\xC3\xA1s largo que el final", false, ec, refused))
      << ec.message() << refused;
  ASSERT_TRUE(fd::write_bytes(path, "l\xC3\xADnea 1\r\n", false, ec, refused))
      << ec.message() << refused;
  ASSERT_TRUE(fd::write_bytes(path, "\xE2\x82\xAC", true, ec, refused)) << ec.message();
  // The system's own call finds it under that name: nothing was written elsewhere.
  EXPECT_TRUE(std::filesystem::exists(dir.path / from_utf8(name)));

  std::vector<fd::DirEntry> entries;
  ASSERT_TRUE(fd::list_dir(folder, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(entries[0].kind, fd::DirEntry::File);
  EXPECT_EQ(fd::name_from_shown(folder, name), name);

  std::string head;
  uint64_t size = 0;
  ASSERT_TRUE(fd::read_head(fd::resolve_path(joined), 100, head, ec, &size, true)) << ec.message();
  EXPECT_EQ(head, "l\xC3\xADnea 1\r\n\xE2\x82\xAC");
  EXPECT_EQ(size, head.size());
  EXPECT_EQ(fd::reported_size(path), head.size());
}

}  // namespace
}  // namespace tavro_agent::contract
