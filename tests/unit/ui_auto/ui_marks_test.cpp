// The numbered marks: collection, drawing on a capture of monitor 1, and acting by id.
#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

#include "tavro_agent/image/image.h"
#include "tavro_agent/tools/_util.h"
#include "ui_auto_harness.h"

namespace tavro_agent::tools::ui_auto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the numbered-marks tools through the UiAutoTest harness. Each test builds a fake desktop,
// either a Windows element model or a macOS accessibility tree, picks an OS, starts a GUI session
// and calls ui_annotate_screen. It then checks the returned element list, the PNG with its drawn
// boxes and the session's annotation table, which later ui_click_by_id and ui_type_by_id calls
// resolve ids against. kGrey is what the fixture's painter returns for every captured pixel, so
// any other colour in a decoded image was drawn by the annotation.
constexpr uint32_t kGrey = 0x808080;

// Decodes the base64 "_image" field of a tool answer into an image, and optionally writes the raw
// PNG bytes to a file.
platform::Image decode(const Json& result) {
  const std::string b64 = result.at("_image").get<std::string>();
  std::string bytes(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as data, giving 3 bytes per 4 characters, so the '=' in the
  // last two characters are subtracted. For example, 8 characters ending in "==" give n = 6,
  // trimmed to 4. This assumes the string has at least two characters.
  bytes.resize(static_cast<size_t>(n) - std::count(b64.end() - 2, b64.end(), '='));
  platform::Image img = image::decode_png(bytes);
  // TAVRO_KEEP_MARKS=path writes the last decoded image there, to look at it.
  if (const char* keep = std::getenv("TAVRO_KEEP_MARKS")) std::ofstream(keep) << bytes;
  return img;
}

// Reads one pixel as 0xRRGGBB, assuming 3 bytes per pixel in R, G, B order with rows stride bytes
// apart, so it compares directly with kGrey and the palette constants.
uint32_t pixel(const platform::Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + y * img.stride + x * 3;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The rect is {x1, y1, x2, y2} corners. The click tests below expect the centre of {400, 350, 480,
// 380} at 440,365.
Json button(const std::string& name, std::array<int, 4> r) {
  return {{"name", name}, {"type", "ButtonControl"}, {"rect", {r[0], r[1], r[2], r[3]}}};
}

Json window(const std::string& name, Json children) {
  return {{"name", name},
          {"type", "WindowControl"},
          {"rect", {0, 0, 1920, 1080}},
          {"children", std::move(children)}};
}

// The "foreground" key is only written when a name is given, so the default leaves it absent.
std::string desktop(std::vector<Json> windows, const std::string& foreground = "") {
  Json f = {{"windows", windows}};
  if (!foreground.empty()) f["foreground"] = foreground;
  return f.dump();
}

class MarksTest : public UiAutoTest {
 protected:
  // Constant capture colour, so edge and label pixels can be told apart from the background.
  MarksTest() {
    screen_.set_painter([](int, int) { return kGrey; });
  }
};

// Skipped kinds are disabled, 3 px wide, 3 px tall, zero width (x1 == x2), null rect,
// whitespace-only name and text controls. The checkbox with an empty name qualifies through its
// automation_id, and as the first qualifying control it gets id 1.
TEST_F(MarksTest, OnlyQualifyingControlsGetIdsAndTheFirst120OfThemAreKept) {
  Json children = Json::array();
  // Every kind the collection passes over, then 150 that qualify.
  children.push_back(button("Apagado", {0, 0, 50, 50}));
  children.back()["enabled"] = false;
  children.push_back(button("Estrecho", {0, 0, 3, 50}));
  children.push_back(button("Bajo", {0, 0, 50, 3}));
  children.push_back(button("Vacio", {10, 10, 10, 40}));
  children.push_back(button("Sin rect", {0, 0, 1, 1}));
  children.back()["rect"] = nullptr;
  children.push_back(button("  ", {0, 0, 50, 50}));
  children.push_back({{"name", "Texto"}, {"type", "TextControl"}, {"rect", {0, 0, 50, 50}}});
  Json by_id = button("", {60, 0, 100, 30});
  by_id["automation_id"] = "solo_id";
  by_id["type"] = "CheckBoxControl";
  children.push_back(by_id);
  for (int i = 0; i < 150; ++i) {
    children.push_back(
        button("b" + std::to_string(i) + std::string(90, 'x'),
               {(i % 30) * 60, 100 + (i / 30) * 60, (i % 30) * 60 + 50, 150 + (i / 30) * 60}));
  }
  model(desktop({window("Muchos", children)}));
  on(base::Os::Windows);
  auto s = start();
  Json r = call("ui_annotate_screen", {{"app", "muchos"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["_mime"], "image/png");
  EXPECT_EQ(r["element_count"], 120);
  ASSERT_EQ(r["elements"].size(), 120u);
  EXPECT_EQ(r["elements"][0], (Json{{"id", 1}, {"role", "CheckBox"}, {"name", ""}}));
  // The name "b0" plus 90 x's is 92 characters, cut to 80.
  EXPECT_EQ(r["elements"][1]["name"], "b0" + std::string(78, 'x'));  // 80 characters
  EXPECT_EQ(r["elements"][119]["id"], 120);
  // Box 2 (b0, green) at its place; the label of id 120 drawn in its palette entry.
  platform::Image img = decode(r);
  ASSERT_EQ(img.width, 1920);
  // The b0 box is {0, 100, 50, 150}. Its top edge is red-free green at y 100 and grey by y 102, so
  // edges are 2 px thick.
  EXPECT_EQ(pixel(img, 30, 100), 0x34c759u);
  EXPECT_EQ(pixel(img, 30, 102), kGrey);
  EXPECT_EQ(r["instruction"],
            "Cada elemento clickable lleva un numero coloreado en la imagen y aparece en "
            "'elements'. Llama ui_click_by_id(id) o ui_type_by_id(id, text). NO devuelvas "
            "coordenadas — solo el id.");
  auto table = s->annotation();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 120u);
  EXPECT_EQ(table->begin()->first, 1);
  EXPECT_EQ(table->rbegin()->first, 120);
  EXPECT_EQ(table->at(1).automation_id, "solo_id");
  // Id 120 is the 119th button, b118, because id 1 went to the checkbox.
  EXPECT_EQ(table->at(120).name.substr(0, 5), "b118x");
}

// Each element read advances the harness clock by 20 ms, so the budget runs out partway through
// the 100 buttons.
TEST_F(MarksTest, CollectionStopsAtItsEightSecondBudgetAndTheAnnotationSucceeds) {
  Json children = Json::array();
  for (int i = 0; i < 100; ++i) {
    children.push_back(button("b" + std::to_string(i), {i * 10, 0, i * 10 + 8, 30}));
  }
  auto& ua = model(desktop({window("Lenta", children)}));
  ua.set_read_cost(&clock_, std::chrono::milliseconds(20));
  on(base::Os::Windows);
  auto s = start();
  Json r = call("ui_annotate_screen", {{"app", "Lenta"}});
  ASSERT_EQ(r["success"], true);
  const size_t n = r["elements"].size();
  EXPECT_GT(n, 10u);
  EXPECT_LT(n, 100u);
  // The kept elements are a prefix in tree order, with none skipped or reordered.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(r["elements"][i]["name"], "b" + std::to_string(i));
  EXPECT_EQ(s->annotation()->size(), n);
  // The reads stopped once the budget was spent: about 8 s of 20 ms reads, not the whole tree.
  EXPECT_LE(ua.reads(), 8000 / 20 + 10);
}

// Mapping goes from input coordinates to the capture of the first monitor in the list. Case 1
// scales 3840 to 2560, factor 2/3: 300,600,600,750 becomes 200,400,400,500. Case 2 subtracts the
// origin 1920,0: 2020 becomes 100 and 2120 becomes 200, with no scaling.
TEST_F(MarksTest, BoxesAreDrawnRelativeToMonitorOneAndScaledToTheImage) {
  struct Case {
    const char* what;
    std::vector<platform::Rect> monitors;
    platform::Size input;
    platform::Point origin;
    std::array<int, 4> rect;
    std::array<int, 4> drawn;  // expected box in the image
    int image_w;
  };
  const std::vector<Case> cases = {
      {"3840 de ancho: dos tercios",
       {{0, 0, 3840, 2160}},
       {3840, 2160},
       {},
       {300, 600, 600, 750},
       {200, 400, 400, 500},
       2560},
      {"primario fuera del origen (X11)",
       {{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}},
       {1280, 1024},
       {1920, 0},
       {2020, 100, 2120, 150},
       {100, 100, 200, 150},
       1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen_.set_monitors(c.monitors);
    input_.set_screen(c.input, c.origin);
    model(desktop({window("Ventana", {button("Aceptar", c.rect)})}));
    on(base::Os::Linux);
    // Ends the previous iteration's session, so start() gives a fresh session with its own
    // capture.
    gui_session::end();
    auto s = start();
    Json r = call("ui_annotate_screen", {{"app", "Ventana"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["element_count"], 1);
    platform::Image img = decode(r);
    ASSERT_EQ(img.width, c.image_w);
    const uint32_t red = 0xff3b30;
    auto [x1, y1, x2, y2] = c.drawn;
    int mid_x = (x1 + x2) / 2 + 20, mid_y = (y1 + y2) / 2;
    EXPECT_EQ(pixel(img, mid_x, y1), red);  // top edge, 2 px
    EXPECT_EQ(pixel(img, mid_x, y1 + 1), red);
    EXPECT_EQ(pixel(img, mid_x, y1 + 2), kGrey);
    // The right edge covers x2 itself, so it includes the corner column, and nothing is drawn
    // outside x1..x2.
    EXPECT_EQ(pixel(img, x2, mid_y), red);  // right edge, corners inclusive
    EXPECT_EQ(pixel(img, x2 + 1, mid_y), kGrey);
    EXPECT_EQ(pixel(img, x1 - 1, mid_y), kGrey);
    // The label background reaches at least 21 px below the top edge at x1+1. At y1+23 only the
    // left edge remains, narrower than three pixels.
    EXPECT_EQ(pixel(img, x1 + 1, y1 + 21), red);  // label background
    EXPECT_EQ(pixel(img, x1 + 1, y1 + 23), red);  // below the label: the left edge
    EXPECT_EQ(pixel(img, x1 + 3, y1 + 23), kGrey);
    // The session keeps the capture geometry (image width, logical width, origin offset) used for
    // the mapping.
    auto cap = s->last_capture();
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->image_w, c.image_w);
    EXPECT_EQ(cap->logical_w, c.input.width);
    EXPECT_EQ(cap->offset_x, c.origin.x);
  }
}

// Frames are {x, y, width, height}. Guardar at {100, 100, 60, 20} is drawn from x 100 to 160
// inclusive. The static text and the checkbox with an empty title and no identifier are not
// collected.
constexpr const char* kMacNotes = R"({"apps": [{"name": "Notas", "pid": 42, "active": true,
  "tree": {"AXRole": "AXApplication", "AXTitle": "Notas", "children": [
    {"AXRole": "AXWindow", "AXTitle": "Nota", "frame": [0, 0, 1440, 900], "children": [
      {"AXRole": "AXButton", "AXTitle": "Guardar", "frame": [100, 100, 60, 20]},
      {"AXRole": "AXButton", "AXTitle": "Oculto", "frame": [10, 10, 0, 0]},
      {"AXRole": "AXStaticText", "AXValue": "texto"},
      {"AXRole": "AXTextField", "AXValue": "hola", "AXIdentifier": "campo"},
      {"AXRole": "AXCheckBox", "AXTitle": ""}]}]}}]})";

TEST_F(MarksTest, MacBoxesFromFramesOnARetinaMonitorAndAZeroSizeElementStillResolves) {
  // Monitor 0 has scale 2, yet the image stays 1440 wide, matching the 1440x900 input space, so
  // frames map one to one.
  screen_.set_monitors({{0, 0, 1440, 900}, {1440, 0, 1920, 1080}});
  screen_.set_monitor_scale(0, 2);
  input_.set_screen({1440, 900});
  auto& ax = mac(kMacNotes);
  on(base::Os::MacOS);
  auto s = start();
  Json r = call("ui_annotate_screen");
  ASSERT_EQ(r["success"], true) << r.dump();
  // Guardar drawn; Oculto (zero size) and the field (no frame) are collected but not drawn.
  EXPECT_EQ(r["element_count"], 1);
  EXPECT_EQ(r["elements"], (Json::array({{{"id", 1}, {"role", "Button"}, {"name", "Guardar"}}})));
  platform::Image img = decode(r);
  ASSERT_EQ(img.width, 1440);
  EXPECT_EQ(pixel(img, 130, 100), 0xff3b30u);
  EXPECT_EQ(pixel(img, 160, 110), 0xff3b30u);
  EXPECT_EQ(pixel(img, 161, 110), kGrey);
  // The table holds ids 1 Guardar, 2 Oculto and 3 TextField, including the two elements that were
  // not drawn.
  ASSERT_EQ(s->annotation()->size(), 3u);
  EXPECT_EQ(s->annotation()->at(3).role, "TextField");

  // On macOS acting goes through accessibility actions, not the input device. A double click
  // yields one press, the id may be a string, and "typed" counts the 5 characters.
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 2}, {"double", true}}),
            (Json{{"success", true}, {"id", 2}, {"role", "Button"}, {"name", "Oculto"}}));
  EXPECT_EQ(call("ui_type_by_id", {{"element_id", "3"}, {"text", "nuevo"}}),
            (Json{{"success", true}, {"id", 3}, {"typed", 5}}));
  EXPECT_THAT(ax.actions(), ElementsAre("press Oculto", "set_value campo nuevo"));
  EXPECT_THAT(input_.calls(), IsEmpty());

  // After the process is terminated the press fails. The answer still carries the id, role and
  // name, but no rect.
  ax.terminate(42);
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 1}}),
            (Json{{"success", false},
                  {"error", "No se pudo pulsar el elemento"},
                  {"id", 1},
                  {"role", "Button"},
                  {"name", "Guardar"}}));
}

// 320 buttons: collection stops at 300, which element_count reports, while "elements" lists only
// the first 200.
TEST_F(MarksTest, MacCollectsUpTo300AndThePublicTableStopsAt200) {
  Json kids = Json::array();
  for (int i = 0; i < 320; ++i) {
    kids.push_back({{"AXRole", "AXButton"},
                    {"AXTitle", "b" + std::to_string(i)},
                    {"frame", {(i % 40) * 30, (i / 40) * 30, 20, 20}}});
  }
  // The tree has no window level, and the app filter "lista" still matches "Lista", as "muchos"
  // matched "Muchos" above.
  Json f = {{"apps",
             {{{"name", "Lista"},
               {"pid", 7},
               {"active", true},
               {"tree", {{"AXRole", "AXApplication"}, {"children", kids}}}}}}};
  mac(f.dump());
  on(base::Os::MacOS);
  auto s = start();
  Json r = call("ui_annotate_screen", {{"app", "lista"}});
  EXPECT_EQ(r["element_count"], 300);
  EXPECT_EQ(r["elements"].size(), 200u);
  EXPECT_EQ(r["elements"][199]["id"], 200);
  EXPECT_EQ(s->annotation()->size(), 300u);
}

TEST_F(MarksTest, ActingByIdOnTheElementModel) {
  auto& ua = model(
      desktop({window("Prueba",
                      {button("Aceptar", {400, 350, 480, 380}),
                       {{"name", "Campo"}, {"type", "EditControl"}, {"rect", {10, 10, 210, 40}}}})},
              "Aceptar"));
  on(base::Os::Windows);
  start();
  // Acting before any annotation finds no table.
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 1}})["error"],
            "id no existe; llama ui_annotate_screen primero");
  // Refused for its password word before the id is looked up.
  EXPECT_EQ(call("ui_type_by_id", {{"element_id", 99}, {"text", "Mi Contrasena"}})["error"],
            "Texto parece password; usa gui_request_password.");

  ASSERT_EQ(call("ui_annotate_screen")["success"], true);  // the active window
  // A double click is one move to the rect centre followed by two down/up pairs, and the last
  // sleep is 100 ms.
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 1}, {"double", true}}),
            (Json{{"success", true},
                  {"id", 1},
                  {"role", "Button"},
                  {"name", "Aceptar"},
                  {"rect", {400, 350, 480, 380}}}));
  EXPECT_THAT(input_.calls(), ElementsAre("move 440,365", "button left down", "button left up",
                                          "button left down", "button left up"));
  EXPECT_EQ(sleeps().back(), 100);

  input_.clear();
  // Records the scan field of each key-down event as a UTF-16 unit, so typed text can be compared
  // whole. ScopedKeySender installs it only for this scope.
  struct Keys : util::KeySender {
    std::u16string typed;
    size_t send(const std::vector<util::KeyboardInput>& b) override {
      for (const auto& k : b) {
        if (!(k.flags & util::kKeyEventKeyUp)) typed.push_back(static_cast<char16_t>(k.scan));
      }
      return b.size();
    }
    void sleep(double) override {}
  } keys;
  util::ScopedKeySender keys_scope(keys);
  // Typing first clicks the field centre, (10+210)/2 = 110 and (10+40)/2 = 25, then sends 2 units
  // for "ñu".
  EXPECT_EQ(call("ui_type_by_id", {{"element_id", 2}, {"text", "ñu"}}),
            (Json{{"success", true}, {"id", 2}, {"typed", 2}}));
  EXPECT_THAT(input_.calls(), ElementsAre("move 110,25", "button left down", "button left up"));
  EXPECT_EQ(keys.typed, u"ñu");
  EXPECT_THAT(sleeps(), ::testing::Contains(50));

  // The window moved: the click follows the element, while the answer keeps the record.
  input_.clear();
  // The click goes to the element's current centre, 50,10, while the answer's rect stays the one
  // recorded at annotation time.
  ua.set_rect("Aceptar", platform::UiRect{0, 0, 100, 20});
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 1}})["rect"], (Json{400, 350, 480, 380}));
  EXPECT_EQ(input_.calls().front(), "move 50,10");

  // Closed: the interface's own text, with the id.
  ua.close_window("Prueba");
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 1}}),
            (Json{{"success", false}, {"error", "elemento no disponible: Aceptar"}, {"id", 1}}));
  EXPECT_EQ(call("ui_type_by_id", {{"element_id", 2}, {"text", "x"}}),
            (Json{{"success", false}, {"error", "elemento no disponible: Campo"}, {"id", 2}}));
}

// Each annotation replaces the table and numbers from 1 again.
TEST_F(MarksTest, ASecondAnnotationRenumbers) {
  model(desktop(
      {window("Uno", {button("A1", {0, 0, 50, 50}), button("A2", {60, 0, 110, 50}),
                      button("A3", {120, 0, 170, 50})}),
       window("Dos", {button("B1", {0, 100, 50, 150}), button("B2", {60, 100, 110, 150})})}));
  on(base::Os::Windows);
  auto s = start();
  ASSERT_EQ(call("ui_annotate_screen", {{"app", "Uno"}})["element_count"], 3);
  ASSERT_EQ(call("ui_annotate_screen", {{"app", "Dos"}})["element_count"], 2);
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 3}})["error"],
            "id no existe; llama ui_annotate_screen primero");
  EXPECT_EQ(call("ui_click_by_id", {{"element_id", 1}})["name"], "B1");
  EXPECT_EQ(s->annotation()->size(), 2u);
}

TEST_F(MarksTest, NothingInteractiveIsAFailureThatKeepsThePreviousTable) {
  model(desktop({window("Uno", {button("A1", {0, 0, 50, 50})}),
                 window("Solo texto",
                        {{{"name", "Hola"}, {"type", "TextControl"}, {"rect", {0, 0, 50, 50}}}})}));
  on(base::Os::Windows);
  auto s = start();
  ASSERT_EQ(call("ui_annotate_screen", {{"app", "Uno"}})["success"], true);
  EXPECT_EQ(call("ui_annotate_screen", {{"app", "Solo texto"}}),
            (Json{{"success", false},
                  {"error",
                   "No se detectaron elementos interactivos. Asegurate de que la ventana "
                   "objetivo esta enfocada."}}));
  // The failed annotation left the table from the first call in place.
  EXPECT_EQ(s->annotation()->at(1).name, "A1");
  // A macOS desktop with no apps also fails.
  mac(R"({"apps": []})");
  on(base::Os::MacOS);
  EXPECT_EQ(call("ui_annotate_screen")["success"], false);
}

// The painter runs during the capture. On its first call it ends the session and starts another,
// so the annotation finishes without a live session.
TEST_F(MarksTest, ASessionThatEndedDuringTheAnnotationGetsNothingAndNeitherDoesTheNextOne) {
  model(desktop({window("Uno", {button("A1", {0, 0, 50, 50})})}));
  on(base::Os::Windows);
  auto first = start();
  gui_session::SessionPtr second;
  screen_.set_painter([&](int, int) {
    if (!second) {
      gui_session::end();
      second = start();
    }
    return kGrey;
  });
  EXPECT_EQ(call("ui_annotate_screen", {{"app", "Uno"}}),
            (Json{{"success", false}, {"error", "Sin sesion"}}));
  ASSERT_TRUE(second);
  // Neither session receives a table or capture, and the new session's step count is untouched.
  EXPECT_FALSE(second->annotation());
  EXPECT_FALSE(second->last_capture());
  EXPECT_FALSE(first->annotation());
  EXPECT_EQ(second->steps_used(), 0);
}

}  // namespace
}  // namespace tavro_agent::tools::ui_auto
