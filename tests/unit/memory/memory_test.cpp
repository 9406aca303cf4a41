/*
 * Tests the note store of the memory tools, whose notes are files under MEMORY_DIR: note_name,
 * save_memory, recall_memory, delete_memory, list_local_memories and split_note. Each test starts
 * from an emptied folder. Results are JSON objects compared field by field or whole, so the
 * Spanish error texts and the exact on-disk layout of a note are part of what is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/memory.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Every test starts from an empty memory folder.
class Memory : public ::testing::Test {
 protected:
  // Clearing before each test stops the counts and listings in later tests from seeing notes left
  // by earlier ones.
  void SetUp() override {
    fs::remove_all(MEMORY_DIR());
    MEMORY_DIR();
  }
};

TEST_F(Memory, NoteNames) {
  struct Case {
    const char* given;
    const char* name;
  } cases[] = {
      {"Impresora Oficina", "impresora_oficina"},
      {"  Cámara—Ñandú 2 ", "cámara_ñandú_2"},
      {"   ", "note"},
      {"", "note"},
      {"a-b_c/d.e", "a-b_c_d_e"},
      {"日本語メモ", "日本語メモ"},
  };
  // Per the cases: letters are lowercased, ends are trimmed, and spaces, '/', '.' and the em dash
  // become '_'. '-' and non-Latin letters are kept, and a blank name becomes "note".
  for (const auto& c : cases) EXPECT_EQ(note_name(c.given), c.name) << c.given;
  // A 100-character name is cut to 80 characters, counted as characters rather than bytes.
  EXPECT_EQ(base::char_count(note_name(std::string(50, 'a') + std::string(50, 'b'))), 80u);
}

TEST_F(Memory, ANameOfEightyChineseCharactersIsSaved) {
  // 80 characters of three bytes each: the file name "{name}.md" is 243 + 3 bytes, within
  // the 255 a file name may have, and so must be the temporary file the write goes through.
  std::string name;
  for (int i = 0; i < 80; ++i) name += "记";
  Json r = save_memory(name, "contenido", "note", "");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["name"], name);
  EXPECT_TRUE(fs::exists(MEMORY_DIR() / (name + ".md")));
  EXPECT_EQ(recall_memory(name, std::nullopt)["content"], "contenido");
  // Exactly one entry is in the folder, so no temporary file is left behind by the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(MEMORY_DIR()), fs::directory_iterator()), 1);
}

TEST_F(Memory, SavesTheExactFileAndRecallsByAnyCasing) {
  // The content and description have spaces at both ends; the saved file shows them trimmed.
  Json r = save_memory("Impresora Oficina", "  HP en la sala 2\nIP fija  \n", "device",
                       "  Impresora común ");
  fs::path file = MEMORY_DIR() / "impresora_oficina.md";
  EXPECT_EQ(r["path"], file.string());
  EXPECT_EQ(r["name"], "impresora_oficina");
  std::string text = read_bytes(file);
  // saved_at is the 19 characters after its key. It is spliced back into the expected text, so
  // only the timestamp is allowed to vary.
  std::string saved_at = text.substr(text.find("\"saved_at\": \"") + 13, 19);
  EXPECT_EQ(text,
            "---\n{\n  \"name\": \"impresora_oficina\",\n  \"type\": \"device\",\n"
            "  \"description\": \"Impresora común\",\n  \"saved_at\": \"" +
                saved_at + "\"\n}\n---\n\nHP en la sala 2\nIP fija\n");
  // An uppercase, space-separated name resolves to the same note.
  Json got = recall_memory("IMPRESORA OFICINA", std::nullopt);
  EXPECT_EQ(got, Json::parse(R"({"success": true, "name": "impresora_oficina", "type": "device",
                                 "content": "HP en la sala 2\nIP fija"})"));
  // Content made only of whitespace counts as missing, just like an empty name.
  EXPECT_EQ(save_memory("x", "  \n ", "note", "")["error"], "name y content son obligatorios");
  EXPECT_EQ(save_memory("", "c", "note", "")["error"], "name y content son obligatorios");
  EXPECT_EQ(recall_memory("Nada", std::nullopt)["error"], "Memoria 'Nada' no existe");
  EXPECT_EQ(delete_memory("nada")["error"], "no existe");
  // delete_memory normalises the name in the same way.
  EXPECT_EQ(delete_memory("impresora oficina")["success"], true);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Memory, ListsSortedWithPreviewsAndHandWrittenNotes) {
  save_memory("zeta", "line one\nline two", "", "");
  save_memory("alfa", std::string(250, 'x'), "fact", "desc");
  write_bytes(MEMORY_DIR() / "manual.md", "Nota escrita\na mano\n");
  write_bytes(MEMORY_DIR() / "ignored.txt", "not a note");
  Json r = list_local_memories();
  // ignored.txt is not a .md file and is left out. The rest are sorted by name: alfa, manual,
  // zeta.
  ASSERT_EQ(r["count"], 3);
  EXPECT_EQ(r["memories"][0]["name"], "alfa");
  // The preview is the first 200 characters.
  EXPECT_EQ(r["memories"][0]["preview"], std::string(200, 'x'));
  EXPECT_EQ(r["memories"][0]["description"], "desc");
  EXPECT_EQ(r["memories"][1]["name"], "manual");
  EXPECT_EQ(r["memories"][1]["type"], "note");
  EXPECT_EQ(r["memories"][1]["description"], "");
  // In the preview, newlines become spaces, including the trailing one. size is the file's byte
  // count, 20 for this text.
  EXPECT_EQ(r["memories"][1]["preview"], "Nota escrita a mano ");
  EXPECT_EQ(r["memories"][1]["size"], 20);
  EXPECT_EQ(r["memories"][2]["type"], "note");  // empty type saved as "note"
  EXPECT_EQ(r["memories"][2]["preview"], "line one line two");
  EXPECT_EQ(r["memories"][2]["modified"].get<std::string>().size(), 19u);
  // With no name and no query, or with both empty, recall returns the listing.
  EXPECT_EQ(recall_memory(std::nullopt, std::nullopt), r);
  EXPECT_EQ(recall_memory("", ""), r);
}

TEST_F(Memory, QuerySnippets) {
  // 100 characters, several of them two bytes long, before the word searched for.
  std::string before;
  // 50 copies of "añ" make 100 characters but 150 bytes.
  for (int i = 0; i < 50; ++i) before += "añ";
  save_memory("larga", before + "IMPRESORA y mas texto " + std::string(300, 'z'), "note",
              "");
  save_memory("cabecera", "cuerpo sin la palabra", "note", "router principal");
  Json r = recall_memory(std::nullopt, "impresora");
  ASSERT_EQ(r["count"], 1);
  std::string snippet = r["matches"][0]["snippet"];
  EXPECT_EQ(base::char_count(snippet), 240u);
  // The snippet is 240 characters long and begins 60 characters before the match, at character 40.
  // It starts on a character boundary even though the text before the match has two-byte letters.
  EXPECT_TRUE(base::starts_with(snippet, base::substr_chars(before, 40, 60) + "IMPRESORA"));
  // The search ignores case and also matches the description. The snippet is then the start of the
  // body.
  Json h = recall_memory(std::nullopt, "ROUTER");
  ASSERT_EQ(h["count"], 1);
  EXPECT_EQ(h["matches"][0]["name"], "cabecera");
  EXPECT_EQ(h["matches"][0]["snippet"], "cuerpo sin la palabra");
}

TEST_F(Memory, ThreeDashesInADescriptionBreakTheSplit) {
  save_memory("rota", "el cuerpo", "note", "antes --- despues");
  // The header ends at the "---" inside the description, so the header fails to read as JSON and
  // the body starts after that point.
  NoteParts parts = split_note(read_bytes(MEMORY_DIR() / "rota.md"));
  EXPECT_TRUE(parts.header.empty());
  EXPECT_TRUE(base::starts_with(parts.body, "despues\",")) << parts.body;
  Json got = recall_memory("rota", std::nullopt);
  EXPECT_EQ(got["name"], "rota");
  // The name still comes through, but type is null because the header could not be read.
  EXPECT_EQ(got["type"], nullptr);
  // A header that is not JSON reads as empty; the body is still there.
  EXPECT_EQ(split_note("---\nnot json\n---\n\n body \n").body, "body");
  // With no closing marker, the whole text is the body.
  EXPECT_EQ(split_note("--- only one").body, "--- only one");
}

}  // namespace
}  // namespace tavro_agent::tools
