// Pending attachments, data URLs, the file picker and event delivery.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "recording_window.h"
#include "tavro_agent/web_app/api.h"
#include "tavro_agent/web_app/attachments.h"
#include "support/temp_dir.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using web_app::AttachmentStore;

// Exactly 18'000'000 bytes is accepted and one byte more is refused. An empty file gets the same
// refusal. Refusals take no id, so the next accepted file gets 2. An empty mime falls back to
// application/octet-stream with kind "file".
TEST(Attachments, LimitIsInclusiveAndRefusalsKeepTheCounter) {
  AttachmentStore store;
  Json chip = store.add("a.bin", "", std::string(18'000'000, 'x'));
  EXPECT_EQ(chip["id"], 1);
  EXPECT_EQ(chip["mime"], "application/octet-stream");
  EXPECT_EQ(chip["kind"], "file");
  EXPECT_EQ(chip["size"], 18'000'000);
  EXPECT_EQ(store.add("b.bin", "", std::string(18'000'001, 'x')).dump(),
            R"({"error":"'b.bin' supera el limite de 18 MB"})");
  EXPECT_EQ(store.add("vacio.txt", "text/plain", "").dump(),
            R"({"error":"'vacio.txt' supera el limite de 18 MB"})");
  EXPECT_EQ(store.add("c.png", "image/png", "x")["id"], 2);
}

TEST(Attachments, IdsAreNeverReusedAfterRemoveAndTake) {
  AttachmentStore store;
  // Ids 1 to 3 are given out. Removing id 2 drops it, and removing the unknown id 42 changes
  // nothing that the later checks see.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(store.add("f" + std::to_string(i), "text/plain", "x")["id"], i);
  store.remove(2);
  store.remove(42);
  // take_all returns the remaining entries in id order, with the content base64-encoded ("x"
  // becomes "eA=="), and leaves the store empty. The next add still gets 4, so neither remove nor
  // take resets the counter.
  auto taken = store.take_all();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].id, 1);
  EXPECT_EQ(taken[1].id, 3);
  EXPECT_EQ(taken[1].data, "eA==");
  EXPECT_TRUE(store.take_all().empty());
  EXPECT_EQ(store.add("g", "text/plain", "x")["id"], 4);
}

TEST(Attachments, DataUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> mime, content;
  };
  // An empty mime becomes image/png, and a payload without ";base64" is still decoded as base64. A
  // newline inside the data is tolerated. A missing comma, wrong padding, a character outside the
  // alphabet, or "=" before the end rejects the whole URL.
  std::vector<Case> cases = {
      {"data:image/jpeg;base64,aG9sYQ==", "image/jpeg", "hola"},
      {"data:;base64,aG9sYQ==", "image/png", "hola"},
      {"data:image/gif,aG9sYQ==", "image/gif", "hola"},
      {"data:image/png;base64,aG9s\nYQ==", "image/png", "hola"},
      {"data:image/png;base64", std::nullopt, std::nullopt},
      {"data:image/png;base64,aG9sYQ=", std::nullopt, std::nullopt},
      {"data:image/png;base64,a*9sYQ==", std::nullopt, std::nullopt},
      {"data:image/png;base64,aG=sYQ==", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = web_app::parse_data_url(c.url);
    ASSERT_EQ(got.has_value(), c.mime.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->mime, *c.mime) << c.url;
    EXPECT_EQ(got->content, *c.content) << c.url;
  }
}

TEST(Attachments, Base64RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 299 cover every remainder of the 3-byte groups. The values i*37 wrap inside char,
  // so high bytes are included. "ab" is 2 bytes and so needs one "=" pad.
  for (int i = 0; i < 300; ++i) {
    auto decoded = web_app::base64_decode(web_app::base64_encode(bytes));
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(*decoded, bytes);
    bytes += char(i * 37);
  }
  EXPECT_EQ(web_app::base64_encode("ab"), "YWI=");
}

TEST(Attachments, MimeTypeFromExtension) {
  // Extensions match case-insensitively, directories in the path are ignored, and a name whose
  // only dot comes first has no extension. Unknown or missing extensions give an empty string.
  for (auto [name, mime] : std::vector<std::pair<std::string, std::string>>{
           {"foto.PNG", "image/png"}, {"informe.pdf", "application/pdf"},
           {"notas.txt", "text/plain"}, {"/ruta/a/datos.csv", "text/csv"},
           {"sin_extension", ""}, {".bashrc", ""}, {"raro.xyz123", ""}}) {
    EXPECT_EQ(web_app::mime_type_for_name(name), mime) << name;
  }
}

class PickerTest : public ::testing::Test {
 protected:
  // Identity loading and saving are stubs, so these tests never read or write a stored record.
  web_app::ApiDeps deps() {
    web_app::ApiDeps d;
    d.backend_url = "http://127.0.0.1:9";
    d.load_identity = [] { return Identity{}; };
    d.save_identity = [](const Identity&) {};
    return d;
  }
  TempDir dir;
  RecordingWindow window;
};

TEST_F(PickerTest, ChosenFilesBecomeChipsAndRefusalsInOrder) {
  // The results keep the dialog's order. The missing file produces no entry at all, the empty one
  // an error, and the upper-case JPG gives image/jpeg with kind "image". Ids run 1 and 2 because
  // refusals take none.
  write_bytes(dir / "informe.pdf", "%PDF-1");
  write_bytes(dir / "vacio.txt", "");
  write_bytes(dir / "foto.JPG", "\xff\xd8");
  window.dialog_paths = {dir / "informe.pdf", dir / "no_existe.txt", dir / "vacio.txt",
                         dir / "foto.JPG"};
  web_app::Api api(deps());
  // Without an attached window there is nowhere to open a dialog, so the call returns an empty
  // array and records no window operations.
  EXPECT_EQ(api.pick_files(), Json::array());  // no window yet: no dialog either
  EXPECT_TRUE(window.ops().empty());
  api.attach(&window);
  Json got = api.pick_files();
  EXPECT_EQ(got.dump(),
            R"([{"id":1,"name":"informe.pdf","mime":"application/pdf","size":6,"kind":"file"},)"
            R"({"error":"'vacio.txt' supera el limite de 18 MB"},)"
            R"({"id":2,"name":"foto.JPG","mime":"image/jpeg","size":2,"kind":"image"}])");
  // An empty selection, as from a cancelled dialog, yields an empty array.
  window.dialog_paths.clear();
  EXPECT_EQ(api.pick_files(), Json::array());
}

TEST_F(PickerTest, SizeIsCheckedBeforeReadingAndOnlyRegularFilesAreRead) {
  // Sparse files: the sizes cost no disk, and a picker that read before checking would need
  // gigabytes of memory for the largest.
  struct Case {
    std::string name;
    uintmax_t size;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"justo.bin", web_app::kMaxAttachmentBytes, true},
      {"uno_mas.bin", web_app::kMaxAttachmentBytes + 1, false},
      {"disco.iso", uintmax_t{8} << 30, false},
  };
  for (const Case& c : cases) {
    write_bytes(dir / c.name, "");
    std::filesystem::resize_file(dir / c.name, c.size);
    window.dialog_paths.push_back(dir / c.name);
  }
  // A fifo would block the read for ever; a folder cannot be read. Both are left out.
  ASSERT_EQ(::mkfifo((dir / "tuberia").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "carpeta");
  window.dialog_paths.push_back(dir / "tuberia");
  window.dialog_paths.push_back(dir / "carpeta");

  web_app::Api api(deps());
  api.attach(&window);
  Json got = api.pick_files();
  // The fifo and the folder must add no entry, so the count equals the three regular files and the
  // indexes line up with the cases.
  ASSERT_EQ(got.size(), cases.size()) << got;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].accepted) {
      EXPECT_EQ(got[i]["size"], cases[i].size) << got[i];
    } else {
      EXPECT_EQ(got[i].dump(), "{\"error\":\"'" + cases[i].name + "' supera el limite de 18 MB\"}");
    }
  }
}

TEST_F(PickerTest, UndecodablePasteAddsNothing) {
  web_app::Api api(deps());
  // A string without a comma cannot be decoded, so the paste returns null rather than an error
  // object. The valid paste then gets id 1, which shows the failed one took no id.
  EXPECT_TRUE(api.add_pasted_image("x.png", "sin coma").is_null());
  EXPECT_EQ(api.add_pasted_image("x.png", "data:image/png;base64,eA==")["id"], 1);
}

TEST(EventScript, KeepsNonAsciiAndMemberOrder) {
  Json e = Json::object();
  e["type"] = "bubble";
  e["role"] = "assistant";
  e["text"] = "¿Que necesitas? ⏹";
  EXPECT_EQ(web_app::event_script(e),
            "window.onPyEvent({\"type\": \"bubble\", \"role\": \"assistant\", \"text\": "
            "\"¿Que necesitas? ⏹\"})");
}

TEST(EventDelivery, FailingWindowDoesNotReachTheCaller) {
  // evaluate_js throws every time, and both push and set_mode must absorb the exception instead of
  // passing it to their caller.
  struct Broken : RecordingWindow {
    void evaluate_js(const std::string&) override { throw std::runtime_error("page gone"); }
  } broken;
  web_app::ApiDeps d;
  d.load_identity = [] { return Identity{}; };
  web_app::Api api(d);
  // Before attach, push has no window to deliver to and does nothing.
  api.push(Json{{"type", "busy"}, {"label", ""}});  // no window: nothing
  api.attach(&broken);
  EXPECT_NO_THROW(api.push(Json{{"type", "busy"}, {"label", ""}}));
  EXPECT_NO_THROW(api.set_mode("programmer"));
}

}  // namespace
}  // namespace tavro_agent::testing
