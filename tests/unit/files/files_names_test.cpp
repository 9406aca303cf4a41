// Names that are not UTF-8: shown in a reversible form, and usable by the name shown after the
// result has crossed to the model and the arguments have come back, both as JSON text.
#include <gtest/gtest.h>

#include <filesystem>

#include "file_rows.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string P(const fs::path& p) { return p.string(); }

// The round trip of a value through JSON text, as the agent posts results (nlohmann's strict
// dump) and as it parses the arguments that come back.
Json over_the_wire(const Json& j) { return Json::parse(j.dump()); }

Json run(const std::string& tool, const Json& args) {
  return over_the_wire(run_file_tool(tool, over_the_wire(args)));
}

TEST(ShownNames, BytesThatAreNotTextTakeAReversiblePrivateUseForm) {
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"plain \xC3\xA9 \xEE\xBF\xBF", "plain \xC3\xA9 \xEE\xBF\xBF"},  // valid text: as it is
      {"bad\xFFx", "bad\xEE\xBF\xBFx"},
      {"\x80", "\xEE\xBE\x80"},
      {"cut\xE2\x82", "cut\xEE\xBF\xA2\xEE\xBE\x82"},
      {"\xED\xA0\x80", "\xEE\xBF\xAD\xEE\xBE\xA0\xEE\xBE\x80"},  // a surrogate's own bytes
      {"caf\xE9", "caf\xEE\xBF\xA9"},                            // Latin-1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::escape_undecodable(c.raw), c.shown) << c.raw;
    EXPECT_TRUE(base::is_valid_utf8(c.shown)) << c.raw;
    if (c.raw != c.shown) {
      EXPECT_EQ(base::unescape_undecodable(c.shown), c.raw) << c.raw;
    }
  }
  // Windows names: UTF-16 with lone surrogates keeps them through the generalised form.
  for (std::u16string name : {std::u16string(u"a\xD800" u"b"), std::u16string(u"\xDC00"),
                              std::u16string(u"x\xD83D\xDE00")}) {
    std::string wtf8 = base::wtf8_from_utf16(name);
    EXPECT_EQ(base::utf16_from_wtf8(wtf8), name);
    EXPECT_TRUE(base::is_valid_utf8(base::escape_undecodable(wtf8)));
    EXPECT_EQ(base::unescape_undecodable(base::escape_undecodable(wtf8)), wtf8);
  }
  EXPECT_EQ(base::wtf8_from_utf16(u"x\xD83D\xDE00"), "x\xF0\x9F\x98\x80");
}

TEST(ShownNames, ANameListedCanBeReadFoundMovedAndDeleted) {
  TempDir t;
  const std::string bad = "bad\xFFx.log", bad_shown = "bad\xEE\xBF\xBFx.log";
  write_bytes(t / bad, "contenido\n");
  write_bytes(t / "dir\xFE" / "in.txt", "dentro");
  Json listed = run("list_directory", {{"path", P(t.path())}});
  ASSERT_EQ(listed["count"], 2) << listed;
  EXPECT_EQ(listed["entries"][0]["name"], "dir\xEE\xBF\xBE");
  EXPECT_EQ(listed["entries"][1]["name"], bad_shown);
  const std::string shown = listed["path"].get<std::string>() + "/" + bad_shown;

  Json read = run("read_file", {{"path", shown}});
  EXPECT_EQ(read["content"], "contenido");
  EXPECT_EQ(read["path"], shown);
  EXPECT_EQ(run("path_info", {{"path", shown}})["exists"], true);
  EXPECT_EQ(run("read_file", {{"path", P(t.path()) + "/dir\xEE\xBF\xBE/in.txt"}})["content"], "dentro");
  Json found = run("find_files", {{"pattern", "bad\xEE\xBF\xBF*"}, {"path", P(t.path())}});
  EXPECT_EQ(found["files"], Json::array({shown}));
  Json matches = run("search_in_files", {{"pattern", "conte"}, {"path", P(t.path())}});
  ASSERT_EQ(matches["count"], 1) << matches;
  EXPECT_EQ(matches["matches"][0]["file"], shown);
  EXPECT_EQ(run("edit_file", {{"path", shown}, {"old_string", "conte"}, {"new_string", "CONTE"}})["path"],
            shown);
  EXPECT_EQ(read_bytes(t / bad), "CONTEnido\n");

  EXPECT_EQ(run("move_path", {{"src", shown}, {"dst", P(t / "moved.log")}})["src"], shown);
  EXPECT_FALSE(fs::exists(t / bad));
  // A new name in the shown form is created with the bytes it stands for.
  EXPECT_EQ(run("move_path", {{"src", P(t / "moved.log")}, {"dst", shown}})["dst"], shown);
  EXPECT_EQ(read_bytes(t / bad), "CONTEnido\n");
  EXPECT_EQ(run("copy_path", {{"src", shown}, {"dst", P(t / "copy.log")}})["src"], shown);
  EXPECT_EQ(run("delete_path", {{"path", shown}}),
            Json({{"success", true}, {"path", shown}, {"deleted", true}}));
  EXPECT_FALSE(fs::exists(t / bad));
  EXPECT_EQ(run("read_file", {{"path", shown}})["error"], "No existe: " + shown);
}

TEST(ShownNames, AnEntryNamedLikeTheFormItselfWins) {
  TempDir t;
  const std::string form = "a\xEE\xBF\xBF";  // U+EFFF written as a name of its own
  write_bytes(t / "a\xFF", "byte");
  write_bytes(t / form, "literal");
  EXPECT_EQ(read_file(P(t / form), 0, 10)["content"], "literal");
  fs::remove(t / form);
  EXPECT_EQ(read_file(P(t / form), 0, 10)["content"], "byte");
  // Escapes of bytes that are text ("é") are no form the tools write: taken as written.
  write_bytes(t / "\xC3\xA9", "e");
  Json r = read_file(P(t / "\xEE\xBF\x83\xEE\xBE\xA9"), 0, 10);
  EXPECT_EQ(r["error"], "No existe: " + P(t / "\xEE\xBF\x83\xEE\xBE\xA9"));
}

}  // namespace
}  // namespace tavro_agent::tools
