/*
 * Tests for the file tools that change the disk: write_file, edit_file, append_to_file,
 * make_directory, delete_path, move_path and copy_path. Each test builds files in a TempDir, calls
 * a tool directly, and then checks both the returned JSON and the bytes left on disk with
 * read_bytes. That catches a tool that reports success without the right effect, or that acts
 * partly before failing. The cases cover created parent folders, size limits, byte-exact edits,
 * Windows text mode, recursion rules, and how links are copied or left alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string P(const fs::path& p) { return p.string(); }

TEST(WriteFile, ActionsLimitsAndOverwrite) {
  TempDir t;
  // Missing parent folders are created, and the content is stored byte for byte, CR LF included,
  // so bytes_written is 6.
  Json r = write_file(P(t / "new/deep/a.txt"), "hola\r\n", true);
  EXPECT_EQ(r, Json::parse(R"({"success": true, "path": ")" + P(t / "new/deep/a.txt") +
                           R"(", "bytes_written": 6, "action": "created"})"));
  EXPECT_EQ(read_bytes(t / "new/deep/a.txt"), "hola\r\n");
  EXPECT_EQ(write_file(P(t / "new/deep/a.txt"), "x", true)["action"], "overwritten");
  Json no = write_file(P(t / "new/deep/a.txt"), "y", false);
  EXPECT_EQ(no["error"], "Ya existe y overwrite=False: " + P(t / "new/deep/a.txt"));
  EXPECT_EQ(read_bytes(t / "new/deep/a.txt"), "x");
  // One byte over the 5000000 limit is refused before anything is made, not even the parent folder
  // 'big'.
  Json big = write_file(P(t / "big/b.txt"), std::string(5000001, 'a'), true);
  EXPECT_EQ(big["error"], "Contenido demasiado grande (5000001 bytes, max 5000000).");
  EXPECT_FALSE(fs::exists(t / "big"));
  // Exactly the limit is accepted.
  EXPECT_EQ(write_file(P(t / "ok.txt"), std::string(5000000, 'a'), true)["success"], true);
  EXPECT_EQ(write_file(P(t.path()), "z", true)["error"],
            "Es un directorio, no un fichero: " + P(t.path()));
}

TEST(EditFile, KeepsEveryByteOutsideTheFragment) {
  TempDir t;
  // CR LF endings and a byte that is not UTF-8 both survive the edit.
  std::string original = "uno\r\ndos \xFF\r\ntres\r\n";
  write_bytes(t / "crlf.txt", original);
  // The edit splices raw bytes, so the invalid byte and the CR LF pairs around the fragment stay
  // as they were.
  Json r = edit_file(P(t / "crlf.txt"), "dos", "DOS", false);
  EXPECT_EQ(r["replacements"], 1);
  EXPECT_EQ(read_bytes(t / "crlf.txt"), "uno\r\nDOS \xFF\r\ntres\r\n");
  // A fragment spanning a line break, written with its CR LF.
  edit_file(P(t / "crlf.txt"), "\xFF\r\ntres", "tres", false);
  EXPECT_EQ(read_bytes(t / "crlf.txt"), "uno\r\nDOS tres\r\n");
}

TEST(EditFile, CountsAndFailures) {
  TempDir t;
  write_bytes(t / "a.txt", "x = 1\nx = 1\n");
  // Two occurrences without replace_all is a failure, and the file is left unchanged.
  Json twice = edit_file(P(t / "a.txt"), "x = 1", "x = 2", false);
  EXPECT_EQ(twice["error"],
            "old_string aparece 2 veces; haz el contexto unico o usa replace_all=True.");
  EXPECT_EQ(read_bytes(t / "a.txt"), "x = 1\nx = 1\n");
  EXPECT_EQ(edit_file(P(t / "a.txt"), "x = 1", "x = 2", true)["replacements"], 2);
  EXPECT_EQ(read_bytes(t / "a.txt"), "x = 2\nx = 2\n");
  EXPECT_EQ(edit_file(P(t / "a.txt"), "zzz", "y", false)["error"],
            "old_string no se encontro en el fichero.");
  // Equal strings, here both empty, get their own refusal.
  EXPECT_EQ(edit_file(P(t / "a.txt"), "", "", false)["error"],
            "old_string y new_string son identicos.");
  EXPECT_EQ(edit_file(P(t / "no.txt"), "a", "b", false)["error"],
            "No existe el fichero: " + P(t / "no.txt"));
  // A NUL byte marks the file as binary, and the edit is refused.
  write_bytes(t / "bin", std::string("ab\0cd", 5));
  EXPECT_EQ(edit_file(P(t / "bin"), "ab", "x", false)["error"],
            "El fichero parece binario; no se puede editar como texto.");
}

TEST(AppendToFile, TextModeOnWindows) {
  TempDir t;
  EXPECT_EQ(append_to_file(P(t / "sub/log.txt"), "a\n")["bytes_appended"], 2);
  {
    // Within this scope the tool appends in text mode as on Windows, so each LF is stored as CR
    // LF.
    base::ScopedPlatformForTesting win(base::Os::Windows);
    Json r = append_to_file(P(t / "sub/log.txt"), "b\nc\n");
    EXPECT_EQ(r["bytes_appended"], 4);  // as passed, before the translation
  }
  // The first LF, written outside the scope, stays bare, while the two written under it gained a
  // CR.
  EXPECT_EQ(read_bytes(t / "sub/log.txt"), "a\nb\r\nc\r\n");
  EXPECT_EQ(append_to_file(P(t / "sub"), "x")["error"],
            "Es un directorio, no un fichero: " + P(t / "sub"));
}

TEST(MakeDirectory, ParentsExistingAndFileInTheWay) {
  TempDir t;
  EXPECT_EQ(make_directory(P(t / "a/b/c"))["success"], true);
  EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
  // Creating a directory that already exists succeeds again.
  EXPECT_EQ(make_directory(P(t / "a/b/c"))["success"], true);
  write_bytes(t / "f", "");
  Json r = make_directory(P(t / "f/g"));
  EXPECT_EQ(r["success"], false);
  // A file where a parent folder should be gives an errno-style error text.
  EXPECT_TRUE(base::starts_with(r["error"].get<std::string>(), "[Errno ")) << r;
}

TEST(DeletePath, NonEmptyNeedsRecursiveAndLinksAreNotFollowed) {
  TempDir t;
  write_bytes(t / "keep/precious.txt", "x");
  write_bytes(t / "d/a.txt", "x");
  // A link inside d points at keep. The recursive delete must remove the link, not what it points
  // to.
  fs::create_directory_symlink(t / "keep", t / "d/link");
  Json no = delete_path(P(t / "d"), false);
  EXPECT_EQ(no["success"], false);
  // A non-recursive delete of a non-empty folder passes the system's 'Directory not empty' text
  // through.
  EXPECT_NE(no["error"].get<std::string>().find("Directory not empty"), std::string::npos) << no;
  EXPECT_TRUE(fs::exists(t / "d/a.txt"));
  Json yes = delete_path(P(t / "d"), true);
  EXPECT_EQ(yes, Json::parse(R"({"success": true, "path": ")" + P(t / "d") +
                             R"(", "deleted": true})"));
  EXPECT_FALSE(fs::exists(t / "d"));
  EXPECT_TRUE(fs::exists(t / "keep/precious.txt"));
  // Deleting again reports the path as missing.
  EXPECT_EQ(delete_path(P(t / "d"), true)["error"], "No existe: " + P(t / "d"));
  fs::create_directory(t / "empty");
  // An empty folder needs no recursion.
  EXPECT_EQ(delete_path(P(t / "empty"), false)["success"], true);
}

TEST(MovePath, IntoAnExistingDirectoryAndOntoAName) {
  TempDir t;
  write_bytes(t / "a.txt", "A");
  fs::create_directory(t / "box");
  // Moving onto an existing folder puts the file inside it.
  Json r = move_path(P(t / "a.txt"), P(t / "box"));
  EXPECT_EQ(r["dst"], P(t / "box"));  // names the folder, not the file inside
  EXPECT_EQ(read_bytes(t / "box/a.txt"), "A");
  write_bytes(t / "a.txt", "again");
  // A name already inside the target folder is not replaced, and the error gives the full inner
  // path.
  EXPECT_EQ(move_path(P(t / "a.txt"), P(t / "box"))["error"],
            "Destination path '" + P(t / "box/a.txt") + "' already exists");
  write_bytes(t / "old.txt", "old");
  // Missing parents of a new destination name are created.
  EXPECT_EQ(move_path(P(t / "a.txt"), P(t / "new/dir/old.txt"))["success"], true);
  EXPECT_EQ(move_path(P(t / "new/dir/old.txt"), P(t / "old.txt"))["success"], true);
  EXPECT_EQ(read_bytes(t / "old.txt"), "again");  // a file there is replaced
  // A missing source has its own error text.
  EXPECT_EQ(move_path(P(t / "gone"), P(t / "x"))["error"], "No existe el origen: " + P(t / "gone"));
}

TEST(CopyPath, MergesKeepsMetadataAndCollectsFailures) {
  TempDir t;
  write_bytes(t / "src/a.txt", "new");
  write_bytes(t / "src/sub/b.sh", "#!/bin/sh\n");
  fs::permissions(t / "src/sub/b.sh", fs::perms::owner_all);
  auto old_time = fs::last_write_time(t / "src/a.txt") - std::chrono::hours(48);
  // The restricted mode and the back-dated time let the test check that permission bits and
  // modification times are copied.
  fs::last_write_time(t / "src/a.txt", old_time);
  write_bytes(t / "outside.txt", "followed");
  fs::create_symlink(t / "outside.txt", t / "src/link.txt");
  // One link to a real file and one dangling link; the dangling one fails without stopping the
  // rest.
  fs::create_symlink(t / "missing", t / "src/dangling");
  write_bytes(t / "dst/a.txt", "old");
  write_bytes(t / "dst/other.txt", "stays");

  Json r = copy_path(P(t / "src"), P(t / "dst"));
  // Any failed entry makes the whole call fail, and the error names that entry.
  EXPECT_EQ(r["success"], false);
  std::string error = r["error"];
  EXPECT_NE(error.find(P(t / "src/dangling")), std::string::npos) << error;
  // Everything else was copied, merged into what was there.
  EXPECT_EQ(read_bytes(t / "dst/a.txt"), "new");
  EXPECT_EQ(read_bytes(t / "dst/other.txt"), "stays");
  // The link becomes a regular file holding its target's bytes.
  EXPECT_EQ(read_bytes(t / "dst/link.txt"), "followed");
  EXPECT_FALSE(fs::is_symlink(t / "dst/link.txt"));
  EXPECT_EQ(fs::last_write_time(t / "dst/a.txt"), old_time);
  EXPECT_EQ(fs::status(t / "dst/sub/b.sh").permissions(), fs::perms::owner_all);

  fs::remove(t / "src/dangling");
  EXPECT_EQ(copy_path(P(t / "src"), P(t / "dst2"))["success"], true);
  // Copying a file onto an existing folder puts it inside, keeps its time, and reports the folder
  // as dst.
  Json f = copy_path(P(t / "src/a.txt"), P(t / "dst2/sub"));
  EXPECT_EQ(f["dst"], P(t / "dst2/sub"));
  EXPECT_EQ(read_bytes(t / "dst2/sub/a.txt"), "new");
  EXPECT_EQ(fs::last_write_time(t / "dst2/sub/a.txt"), old_time);
}

TEST(CopyPath, ALinkBackIntoTheTreeIsAFailureNotAnEndlessCopy) {
  TempDir t;
  write_bytes(t / "src/a.txt", "a");
  // loop points back at src, so following it would recurse without end.
  fs::create_directory_symlink(t / "src", t / "src/loop");
  Json r = copy_path(P(t / "src"), P(t / "dst"));
  // The call reports failure instead of copying forever, and the real file is still copied.
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(read_bytes(t / "dst/a.txt"), "a");
}

}  // namespace
}  // namespace tavro_agent::tools
