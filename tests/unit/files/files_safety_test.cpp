// Arguments that must never reach the disk as something else: flags given as text, paths with
// a NUL character, relative paths once the working directory is gone, an empty path to
// delete, links named for deletion, and writes to what is not a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <future>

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

// True only when the result has an error string containing part. A success result without an error
// key gives false instead of throwing.
bool contains(const Json& r, const std::string& part) {
  return r.contains("error") && r["error"].get<std::string>().find(part) != std::string::npos;
}

// The working directory for the scope, restored afterwards.
class InDirectory {
 public:
  // The directory is saved before switching, so the destructor can return to it even after the
  // target has been removed, as the test on a vanished working directory does.
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(FileFlags, FalseGivenAsTextNeverDeletesOrOverwrites) {
  TempDir t;
  write_bytes(t / "tree/a/b.txt", "x");
  write_bytes(t / "keep.txt", "old");
  // Every spelling here, padded or upper-case included, must read as false. Read as true, it would
  // delete the tree recursively or overwrite keep.txt.
  for (const char* no : {"false", "no", "0", " No ", "FALSE"}) {
    SCOPED_TRACE(no);
    Json d = run_file_tool("delete_path", {{"path", P(t / "tree")}, {"recursive", no}});
    // Without recursion a non-empty tree cannot be deleted, so this failure is the expected
    // refusal, not a parse error.
    EXPECT_EQ(d["success"], false);
    EXPECT_TRUE(fs::exists(t / "tree/a/b.txt"));
    Json w = run_file_tool("write_file",
                           {{"path", P(t / "keep.txt")}, {"content", "new"}, {"overwrite", no}});
    EXPECT_EQ(w["error"], "Ya existe y overwrite=False: " + P(t / "keep.txt"));
    EXPECT_EQ(read_bytes(t / "keep.txt"), "old");
  }
  // Text that is neither a yes nor a no throws ToolArgumentError instead of picking a value, and
  // the tree stays.
  EXPECT_THROW(run_file_tool("delete_path", {{"path", P(t / "tree")}, {"recursive", "quizas"}}),
               base::ToolArgumentError);
  EXPECT_TRUE(fs::exists(t / "tree/a/b.txt"));
  // A yes word written with a non-ASCII letter in UTF-8 is accepted as true, and the recursive
  // delete goes ahead.
  Json yes = run_file_tool("delete_path", {{"path", P(t / "tree")}, {"recursive", "s\xC3\xAD"}});
  EXPECT_EQ(yes["success"], true);
  EXPECT_FALSE(fs::exists(t / "tree"));
}

TEST(FilePaths, ANulCharacterIsRefusedAndNothingIsDone) {
  TempDir t;
  write_bytes(t / "P/build/out.o", "o");
  write_bytes(t / "P/src.c", "x");
  // nul is one zero byte. Each path below embeds it before a real subfolder, after a real file, or
  // inside a new name.
  const std::string nul(1, '\0'), p = P(t / "P");
  struct Case {
    const char* tool;
    Json args;
  } cases[] = {
      {"delete_path", {{"path", p + nul + "/build"}, {"recursive", true}}},
      {"delete_path", {{"path", p + "/src.c" + nul}}},
      {"write_file", {{"path", P(t / "z") + nul + "w"}, {"content", "x"}}},
      {"append_to_file", {{"path", P(t / "z") + nul + "w"}, {"content", "x"}}},
      {"edit_file", {{"path", p + "/src.c" + nul + ".bak"}, {"old_string", "x"}, {"new_string", "y"}}},
      {"make_directory", {{"path", P(t / "m") + nul + "n"}}},
      {"move_path", {{"src", p + nul + "/build"}, {"dst", P(t / "moved")}}},
      {"move_path", {{"src", p + "/src.c"}, {"dst", P(t / "d") + nul + "x"}}},
      {"copy_path", {{"src", p + nul + "/build"}, {"dst", P(t / "copy")}}},
      {"read_file", {{"path", p + "/src.c" + nul + "x"}}},
      {"path_info", {{"path", p + nul + "x"}}},
      {"list_directory", {{"path", p + nul + "x"}}},
      {"find_files", {{"path", p + nul + "x"}}},
      {"search_in_files", {{"pattern", "x"}, {"path", p + nul + "x"}}},
  };
  // Each tool must refuse before touching the disk. Cut at the NUL, the first delete path would
  // name the folder P itself, and a recursive delete would take it.
  for (const auto& c : cases) {
    Json r = run_file_tool(c.tool, c.args);
    EXPECT_EQ(r["success"], false) << c.tool << " " << r;
    EXPECT_TRUE(contains(r, "caracter nulo")) << c.tool << " " << r;
    EXPECT_TRUE(contains(r, "\\u0000")) << r;  // the path is shown whole
  }
  // The files behind the cut paths are unchanged, and none of the new names was created.
  EXPECT_EQ(read_bytes(t / "P/build/out.o"), "o");
  EXPECT_EQ(read_bytes(t / "P/src.c"), "x");
  for (const char* made : {"z", "m", "moved", "d", "copy"}) EXPECT_FALSE(fs::exists(t / made)) << made;
}

TEST(FilePaths, RelativePathsFailOnceTheWorkingDirectoryIsGone) {
  TempDir t;
  write_bytes(t / "x/keep.txt", "k");
  // What "/" plus the relative path would name: the folder that must survive.
  const std::string from_root = t.path().relative_path().string() + "/x";
  fs::create_directory(t / "gone");
  InDirectory in(t / "gone");
  // Removing the directory after entering it leaves the process with a working directory that no
  // longer exists.
  fs::remove(t / "gone");
  struct Case {
    const char* tool;
    Json args;
  } cases[] = {
      {"delete_path", {{"path", from_root}, {"recursive", true}}},
      {"delete_path", {{"path", "x"}, {"recursive", true}}},
      {"list_directory", Json::object()},
      {"list_directory", {{"path", "."}}},
      {"read_file", {{"path", from_root + "/keep.txt"}}},
      {"path_info", {{"path", ""}}},
      {"find_files", Json::object()},
      {"search_in_files", {{"pattern", "k"}, {"path", from_root}}},
      {"write_file", {{"path", from_root + "/new.txt"}, {"content", "n"}}},
      {"append_to_file", {{"path", from_root + "/keep.txt"}, {"content", "n"}}},
      {"edit_file", {{"path", from_root + "/keep.txt"}, {"old_string", "k"}, {"new_string", "n"}}},
      {"make_directory", {{"path", from_root + "/sub"}}},
      {"move_path", {{"src", from_root}, {"dst", P(t / "moved")}}},
      {"copy_path", {{"src", P(t / "x")}, {"dst", from_root + "/copy"}}},
  };
  // Every tool, reading or writing, must refuse a relative path in this state, including the empty
  // and default paths that stand for the working directory. None may fall back to resolving
  // against the root.
  for (const auto& c : cases) {
    Json r = run_file_tool(c.tool, c.args);
    EXPECT_EQ(r["success"], false) << c.tool << " " << r;
    EXPECT_TRUE(contains(r, "el directorio de trabajo del agente ya no existe")) << c.tool << " " << r;
  }
  // The error names the relative path as given.
  EXPECT_TRUE(contains(run_file_tool("delete_path", {{"path", "x"}}), "la ruta relativa 'x'"));
  // With no path at all, the message speaks of an empty path.
  EXPECT_TRUE(contains(run_file_tool("path_info", Json::object()), "una ruta vacia"));
  EXPECT_EQ(read_bytes(t / "x/keep.txt"), "k");
  // x still holds only keep.txt, so no write, append, edit, subfolder or copy reached it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "x"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(t / "moved"));
  // Asking for the working directory throws instead of returning a stale value.
  EXPECT_THROW(get_current_directory(), std::exception);
  // Absolute paths still work.
  EXPECT_EQ(read_file(P(t / "x/keep.txt"), 0, 10)["content"], "k");
}

TEST(DeletePath, AnEmptyOrBlankPathIsRefused) {
  TempDir t;
  write_bytes(t / "a.txt", "a");
  fs::create_directory(t / "empty");
  // The working directory is an empty folder that a blank path would name if resolved against it.
  InDirectory in(t / "empty");
  // Missing, empty and whitespace-only paths all give the same failure, with or without recursive.
  for (Json args : {Json::object(), Json{{"path", ""}}, Json{{"path", "  "}},
                    Json{{"path", "\t"}, {"recursive", true}}}) {
    EXPECT_EQ(run_file_tool("delete_path", args), failure("ruta vacia")) << args;
  }
  // The working directory itself survives.
  EXPECT_TRUE(fs::is_directory(t / "empty"));
  EXPECT_EQ(read_bytes(t / "a.txt"), "a");
}

TEST(DeletePath, ALinkIsRemovedItselfAndALinkToAFolderIsRefused) {
  TempDir t;
  write_bytes(t / "tree/a.txt", "a");
  write_bytes(t / "tree/sub/b.txt", "b");
  write_bytes(t / "file.txt", "f");
  fs::create_directory(t / "d");
  fs::create_directory_symlink(t / "tree", t / "d/to_dir");
  fs::create_symlink(t / "file.txt", t / "d/to_file");
  fs::create_symlink(t / "missing", t / "d/dangling");
  // Naming a link to a folder gets an errno-style not-a-directory error. This holds with or
  // without a trailing slash and with or without recursive, and nothing is deleted through the
  // link.
  const std::string refused = "[Errno 20] Not a directory: '" + P(t / "d/to_dir") + "'";
  for (const std::string& path : {P(t / "d/to_dir"), P(t / "d/to_dir") + "/"}) {
    for (bool recursive : {false, true}) {
      EXPECT_EQ(delete_path(path, recursive), failure(refused)) << path << recursive;
      EXPECT_EQ(read_bytes(t / "tree/a.txt"), "a");
      EXPECT_EQ(read_bytes(t / "tree/sub/b.txt"), "b");
      // The link itself is also kept, not only its target tree.
      EXPECT_TRUE(fs::is_symlink(t / "d/to_dir"));
    }
  }
  // Links to a file and dangling links are removed as entries. symlink_status checks the link, not
  // its target, so a dangling link that is still present would be seen.
  for (const char* name : {"to_file", "dangling"}) {
    fs::path link = t / "d" / name;
    Json r = delete_path(P(link), true);
    EXPECT_EQ(r, Json({{"success", true}, {"path", P(link)}, {"deleted", true}})) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << name;
  }
  // The target of to_file is untouched.
  EXPECT_EQ(read_bytes(t / "file.txt"), "f");
  // Links before the last component are still followed: the entry lies in their target.
  Json through = delete_path(P(t / "d/to_dir/a.txt"), false);
  // The reported path is the resolved one inside tree, not the path as given.
  EXPECT_EQ(through["path"], P(t / "tree/a.txt"));
  EXPECT_FALSE(fs::exists(t / "tree/a.txt"));
}

// Runs the call; if it blocks (a writer waiting for a fifo's reader), a reader frees it and
// the test fails instead of hanging.
Json without_blocking(const fs::path& fifo, const std::function<Json()>& call) {
  // The call runs on its own thread, so this thread can wait with a five-second limit.
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
  // Opening the fifo for reading, without blocking, gives a blocked writer its reader, so the call
  // can finish and done.get() returns.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  Json r = done.get();
  // The reader stays open until the call has returned.
  if (fd >= 0) ::close(fd);
  ADD_FAILURE() << "blocked writing to " << fifo;
  return r;
}

TEST(WriteFile, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  TempDir t;
  // A fifo with no reader is the case that could block, because opening it for writing waits for a
  // reader.
  ASSERT_EQ(::mkfifo((t / "zz.fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = P(t / "s.sock");
  // sun_path has a fixed size, and the path plus its terminator must fit before it is copied in.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    fs::path path;
    const char* kind;
  } cases[] = {{t / "zz.fifo", "una fifo"}, {sock_path, "un socket"}, {"/dev/null", "un dispositivo"}};
  for (const auto& c : cases) {
    for (const char* tool : {"write_file", "append_to_file"}) {
      SCOPED_TRACE(std::string(tool) + " " + P(c.path));
      Json r = without_blocking(t / "zz.fifo", [&] {
        return run_file_tool(tool, {{"path", P(c.path)}, {"content", "x"}});
      });
      EXPECT_EQ(r["success"], false) << r;
      // The message names the kind of file that was found, and the next check requires the path
      // too.
      EXPECT_TRUE(contains(r, "No es un fichero regular (es " + std::string(c.kind) + ")")) << r;
      EXPECT_TRUE(contains(r, P(c.path))) << r;
    }
  }
  ::close(sock);
  // The refusal did not replace the fifo with a regular file.
  EXPECT_TRUE(fs::is_fifo(t / "zz.fifo"));
  // A regular file, new or existing, is still written.
  EXPECT_EQ(write_file(P(t / "plain.txt"), "abc", true)["success"], true);
  EXPECT_EQ(append_to_file(P(t / "plain.txt"), "d")["success"], true);
  // 'overwritten' is reported when the file existed before, and the content is replaced, not
  // appended to.
  EXPECT_EQ(write_file(P(t / "plain.txt"), "z", true)["action"], "overwritten");
  EXPECT_EQ(read_bytes(t / "plain.txt"), "z");
}

}  // namespace
}  // namespace tavro_agent::tools
