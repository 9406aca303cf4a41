// File transfers against the reference backend: what is saved where, links and failures that
// leave old files alone, the 100 MiB limit both sides of it, and statuses other than 200.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "stream_fixture.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/remote_transfer.h"

namespace tavro_agent::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string noise(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class TransferTest : public StreamTest {
 protected:
  remote::TransferContext ctx() { return {server->url(), token, machine, {}}; }
  fs::path folder() { return dir / "recibidos"; }
  Json receive(const std::string& name, const std::string& tok) {
    return remote::receive_file(ctx(), name, tok, folder());
  }
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path());
    return out;
  }
};

TEST_F(TransferTest, ReceivedFilesKeepTheirBytesUnderTheirLastNameOnly) {
  const std::string bytes = noise(3 << 20);
  Json done = receive("../../x", server->offer_transfer(machine, bytes));
  EXPECT_EQ(done, (Json{{"type", "file_done"}, {"name", "x"}, {"dir", folder().string()}}));
  EXPECT_EQ(read_all(folder() / "x"), bytes);
  EXPECT_FALSE(fs::exists(dir / "x"));

  Json again = receive("x", server->offer_transfer(machine, "segunda"));
  EXPECT_EQ(again["type"], "file_done");
  EXPECT_EQ(read_all(folder() / "x"), "segunda") << "a file of the same name is replaced";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TransferTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  fs::create_directories(folder());
  write(dir / "ajeno.txt", "no tocar");
  fs::create_symlink(dir / "ajeno.txt", folder() / "enlace.txt");
  Json done = receive("enlace.txt", server->offer_transfer(machine, "nuevo"));
  ASSERT_EQ(done["type"], "file_done") << done.dump();
  EXPECT_FALSE(fs::is_symlink(folder() / "enlace.txt"));
  EXPECT_EQ(read_all(folder() / "enlace.txt"), "nuevo");
  EXPECT_EQ(read_all(dir / "ajeno.txt"), "no tocar");
}

TEST_F(TransferTest, AFailedDownloadLeavesTheOldFileAlone) {
  fs::create_directories(folder());
  write(folder() / "viejo.txt", "antes");
  const std::string path = "/v1/agents/transfer/";
  std::string used = server->offer_transfer(machine, "una vez");
  ASSERT_EQ(receive("a.txt", used)["type"], "file_done");

  struct Case {
    std::string token;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {used, [] {}, "descarga fallo (404)"},  // single use
      {"no-existe", [] {}, "descarga fallo (404)"},
  };
  for (auto& c : cases) {
    c.arrange();
    EXPECT_EQ(receive("viejo.txt", c.token), (Json{{"type", "file_error"}, {"message", c.message}}))
        << c.token;
  }
  for (int status : {204, 302, 500}) {
    std::string tok = server->offer_transfer(machine, "nuevo");
    server->fail_next("GET", path + tok, status, "");
    EXPECT_EQ(receive("viejo.txt", tok)["message"],
              "descarga fallo (" + std::to_string(status) + ")");
  }
  EXPECT_EQ(read_all(folder() / "viejo.txt"), "antes");
  EXPECT_TRUE(leftovers().empty());

  // Another account's machine cannot take a transfer meant for this one.
  std::string other_tok = server->offer_transfer("m-otra", "ajeno");
  EXPECT_EQ(receive("viejo.txt", other_tok)["type"], "file_error");

  remote::TransferContext down{"http://127.0.0.1:1", token, machine, {}};
  Json refused = remote::receive_file(down, "viejo.txt", "t", folder());
  EXPECT_EQ(refused["type"], "file_error");
  EXPECT_LE(base::char_count(refused["message"].get<std::string>()), 200u);
  EXPECT_EQ(read_all(folder() / "viejo.txt"), "antes");
}

TEST_F(TransferTest, UploadsUpToExactlyOneHundredMebibytes) {
  const fs::path exact = dir / "exacto.bin";
  {
    std::ofstream f(exact, std::ios::binary);
    f.seekp(remote::kMaxUpload - 1);
    f.put('z');
  }
  std::string tok = server->expect_upload(machine);
  EXPECT_EQ(remote::send_file(ctx(), exact.string(), tok), std::nullopt);
  auto got = server->uploaded(tok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), remote::kMaxUpload);
  EXPECT_EQ(got->back(), 'z');

  fs::resize_file(exact, remote::kMaxUpload + 1);
  EXPECT_EQ(remote::send_file(ctx(), exact.string(), server->expect_upload(machine)),
            (Json{{"type", "file_error"}, {"message", "archivo > 100 MB"}}));
}

TEST_F(TransferTest, UploadRefusals) {
  write(dir / "a.txt", "hola");
  const std::string a = (dir / "a.txt").string();
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "no existe el archivo: "},
      {dir.path().string(), "no existe el archivo: " + dir.path().string()},
      {(dir / "falta.txt").string(), "no existe el archivo: " + (dir / "falta.txt").string()},
      {a, "subida fallo (404)"},  // a token nobody issued
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::send_file(ctx(), c.path, "sin-token"),
              (Json{{"type", "file_error"}, {"message", c.message}}))
        << c.path;
  std::string tok = server->expect_upload(machine);
  server->fail_next("POST", "/v1/agents/transfer/" + tok, 500, "x");
  EXPECT_EQ(remote::send_file(ctx(), a, tok)->at("message"), "subida fallo (500)");
}

TEST_F(TransferTest, TheStreamerQueuesTheOutcomesForTheOperator) {
  auto s = make();
  s->receive_file("informe.pdf", server->offer_transfer(machine, "pdf"));
  s->send_file((dir / "no-hay").string(), "t");
  ASSERT_TRUE(eventually([&] { return fs::exists(folder() / "informe.pdf"); }));
  s->start();
  ASSERT_TRUE(wait_stream(1, 3));
  std::vector<std::string> kinds;
  for (const auto& m : messages()) kinds.push_back(m["type"]);
  std::sort(kinds.begin() + 1, kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"monitors", "file_done", "file_error"}));
}

}  // namespace
}  // namespace tavro_agent::testing
