/*
 * Checks the per-session action log: how a folder name is built from a start time and a purpose,
 * how a name already on disk gets a numeric suffix, and which numbered files each gated tool
 * leaves in the session's folder. The folder tests call action_log directly. The others drive
 * tools through the GuiToolsTest fixture, whose painted screen and recording input make the
 * written PNG and JSON files exact enough to read back and compare.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "gui_fixture.h"
#include "tavro_agent/image/image.h"
#include "tavro_agent/tools/gui_log.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
namespace action_log = tools::gui::action_log;

// 14:05:09 on 3 March 2025, local time.
double march_third() {
  // std::mktime reads tm_year as years since 1900 and tm_mon from zero, so 125 and 2 mean 2025 and
  // March. tm_isdst of -1 lets mktime decide daylight saving, so the result is the local instant
  // that folder_name formats back as 20250303_140509.
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  // The 0.75 fraction shows that the name drops part seconds rather than rounding: 14:05:09.75
  // still gives 140509.
  return static_cast<double>(std::mktime(&tm)) + 0.75;
}

// Each character that is neither a letter nor a digit in any script becomes one underscore. So
// "correo / Outlook" turns space, slash and space into three underscores, and ": " into two. An
// empty purpose leaves only the time prefix and its trailing underscore.
TEST(ActionLogFolder, NamesByLettersAndDigitsOfAnyScript) {
  struct Case {
    const char* purpose;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {"Configurar correo / Outlook", "20250303_140509_Configurar_correo___Outlook"},
      {"Ñandú 2º: año", "20250303_140509_Ñandú_2º__año"},
      {"Почта 日本語 ١٢٣", "20250303_140509_Почта_日本語_١٢٣"},
      {"", "20250303_140509_"},
      // Cut after the 40th character, counted in characters, after the replacement.
      {"ñññññññññññññññññññññññññññññññññññññññ!xyz",
       "20250303_140509_ñññññññññññññññññññññññññññññññññññññññ_"},
  };
  // Every case uses the same instant, so only the purpose part differs. The purpose goes into the
  // failure message to name the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(action_log::folder_name(march_third(), c.purpose), c.folder) << c.purpose;
  }
}

TEST(ActionLogFolder, ATakenFolderGetsTheNextFreeSuffix) {
  TempDir root;
  // The first call keeps the bare name and also creates the missing gui_sessions parent. Each
  // later call finds the previous name taken and appends _2, then _3.
  auto a = action_log::create_folder(root / "gui_sessions", "20250303_140509_p");
  auto b = action_log::create_folder(root / "gui_sessions", "20250303_140509_p");
  auto c = action_log::create_folder(root / "gui_sessions", "20250303_140509_p");
  EXPECT_EQ(a.filename(), "20250303_140509_p");
  EXPECT_EQ(b.filename(), "20250303_140509_p_2");
  EXPECT_EQ(c.filename(), "20250303_140509_p_3");
  for (const auto& p : {a, b, c}) EXPECT_TRUE(std::filesystem::is_directory(p));
}

// The twin has the same purpose and start second, so folder_name gives the same string for it.
// Only the first session's folder already on disk pushes the second to _2, and the different step
// limit plays no part in the name.
TEST_F(GuiToolsTest, TwoSessionsInTheSameSecondDoNotShareAFolder) {
  start();
  std::filesystem::path first = log_dir();
  gui_session::SessionPtr old = gui_session::current();
  call("gui_session_end");
  // A session with the same start second and purpose.
  gui_session::GuiSession twin(old->purpose, 5, old->started_at);
  std::filesystem::path second = action_log::session_folder(twin);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.filename().string(), first.filename().string() + "_2");
}

TEST_F(GuiToolsTest, ActionFilesOfAScreenshotAndAClick) {
  // An all-white screen makes the red marks easy to tell from the background in the target image.
  screen.set_painter([](int, int) { return 0xFFFFFFu; });
  start();
  call("gui_screenshot");
  call("gui_click", {{"x", 200}, {"y", 150}});
  call("gui_type", {{"text", "Añadir ñandú €"}});

  std::vector<std::string> names;
  // directory_iterator gives no fixed order, so the names are sorted before comparing.
  for (const auto& f : std::filesystem::directory_iterator(log_dir())) {
    names.push_back(f.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The prefixes are the session's step numbers: the screenshot is step 1, the click is step 2
  // with its target image, and the typing is step 3.
  EXPECT_EQ(names, (std::vector<std::string>{"001_screenshot.png", "002_click.json",
                                             "002_target.png", "003_type.json"}));

  std::string click = read_bytes(log_dir() / "002_click.json");
  std::smatch ts;
  // The timestamp is the only part that changes between runs. It is captured in ISO form, with
  // optional microseconds, and spliced into the expected text. Everything else must match byte for
  // byte, including the two-space indentation and the key order.
  ASSERT_TRUE(std::regex_search(
      click, ts, std::regex(R"re("ts": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")re")))
      << click;
  std::string expected = R"({
  "step": 2,
  "ts": ")" + ts[1].str() +
                         R"(",
  "action": "click",
  "image_coords": [
    200,
    150
  ],
  "screen_coords": [
    200,
    150
  ],
  "button": "left",
  "double": false
})";
  EXPECT_EQ(click, expected);
  std::string type = read_bytes(log_dir() / "003_type.json");
  // length counts characters, not UTF-8 bytes: "Añadir ñandú €" is 6 + 1 + 5 + 1 + 1 = 14
  // characters.
  EXPECT_NE(type.find(R"("text_preview": "Añadir ñandú €")"), std::string::npos) << type;
  EXPECT_NE(type.find(R"("length": 14)"), std::string::npos) << type;

  // The target: red on the white screenshot around the point, untouched far from it.
  platform::Image marked = image::decode_png(read_bytes(log_dir() / "002_target.png"));
  // Reads three bytes per pixel at the row stride, which assumes the decoded image is packed RGB.
  auto px = [&](int x, int y) {
    const uint8_t* p = &marked.data[static_cast<size_t>(y) * marked.stride + size_t(x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Points 25 pixels above and 28 pixels to the right of the click fall on the cross lines.
  // (183,147) falls on the ring and has no green. (600,600), far away, stays white.
  EXPECT_EQ(px(200, 150 - 25), (std::array<int, 3>{255, 0, 0}));  // vertical line
  EXPECT_EQ(px(200 + 28, 150), (std::array<int, 3>{255, 0, 0}));  // horizontal line
  EXPECT_EQ(px(200 - 17, 150 - 3)[1], 0);                         // the ring
  EXPECT_EQ(px(600, 600), (std::array<int, 3>{255, 255, 255}));
}

// A target image needs an earlier capture to draw on. A move with no capture still logs its JSON
// as step 1.
TEST_F(GuiToolsTest, NoTargetBeforeAnyScreenshot) {
  start();
  call("gui_move", {{"x", 20}, {"y", 30}, {"duration", 0}});
  EXPECT_TRUE(std::filesystem::exists(log_dir() / "001_move.json"));
  EXPECT_FALSE(std::filesystem::exists(log_dir() / "001_target.png"));
}

}  // namespace
}  // namespace tavro_agent::testing
