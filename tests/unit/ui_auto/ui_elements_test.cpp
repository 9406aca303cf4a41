// The element tools on the element model (Windows, Linux) and on macOS, through the stand-ins.
#include <gmock/gmock.h>

#include "tavro_agent/tools/_util.h"
#include "ui_auto_harness.h"

namespace tavro_agent::tools::ui_auto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pre-order: the "Panel" subtree (with Cancelar deep inside) comes before the shallow "Ayuda"
// button; a text that contains "Aceptar" precedes the button of that name.
constexpr const char* kDesktop = R"({
  "windows": [
    {"name": "Bloc de notas", "type": "WindowControl", "class_name": "Notepad",
     "rect": [0, 0, 800, 600], "children": [
       {"name": "Guardar", "type": "ButtonControl", "rect": [700, 560, 780, 590]}]},
    {"name": "Prueba", "type": "WindowControl", "class_name": "QWidget",
     "rect": [100, 100, 500, 400], "children": [
       {"name": "Panel", "type": "PaneControl", "rect": [100, 120, 500, 400], "children": [
         {"name": "Grupo", "type": "GroupControl", "children": [
           {"name": "Cancelar", "type": "ButtonControl", "rect": [300, 350, 380, 380]}]},
         {"name": "Acepta las condiciones", "type": "TextControl", "rect": [110, 130, 300, 150]},
         {"name": "Aceptar", "type": "ButtonControl", "rect": [400, 350, 480, 381]},
         {"name": "", "automation_id": "campo", "type": "EditControl",
          "rect": [110, 200, 490, 230]}]},
       {"name": "Ayuda", "type": "ButtonControl", "rect": [450, 105, 495, 118]},
       {"name": "Interno", "type": "WindowControl", "rect": [150, 150, 250, 250]}]}
  ],
  "foreground": "Cancelar"
})";

// A chain of nested panes 15 levels deep under the window "Torre" (names d1 .. d15).
std::string tower() {
  // Built from the leaf up, starting with d15, so each shallower pane wraps the one below it and
  // d1 ends on top.
  Json leaf = Json::object();
  for (int d = 15; d >= 1; --d) {
    Json n = {{"name", "d" + std::to_string(d)}, {"type", "PaneControl"}};
    // Only d15, the first one built, has no children.
    if (!leaf.empty()) n["children"] = Json::array({leaf});
    leaf = n;
  }
  Json w = {{"name", "Torre"}, {"type", "WindowControl"}, {"children", Json::array({leaf})}};
  return Json{{"windows", Json::array({w})}, {"foreground", "Torre"}}.dump();
}

constexpr const char* kMacApps = R"({
  "apps": [
    {"name": "Finder", "pid": 11, "active": false, "tree": {"AXRole": "AXApplication",
      "AXTitle": "Finder", "children": [{"AXRole": "AXButton", "AXTitle": "Aceptar"}]}},
    {"name": "Notas", "pid": 42, "active": true, "tree": {"AXRole": "AXApplication",
      "AXTitle": "Notas", "children": [
        {"AXRole": "AXWindow", "AXTitle": "Nota", "children": [
          {"AXRole": "AXPopUpButton", "AXTitle": "Formato", "frame": [10, 20, 80, 24]},
          {"AXRole": "AXStaticText", "AXValue": "Aceptar cambios"},
          {"AXRole": "AXButton", "AXTitle": "Aceptar"},
          {"AXRole": "AXTextField", "AXIdentifier": "cuerpo", "AXValue": "hola",
           "AXDescription": "Cuerpo"},
          {"AXRole": "AXGroup", "AXDescription": "Solo descripcion"}]}]}}
  ]
})";

// A placeholder for a missing name keeps failed comparisons readable.
std::string name_of(const Json& r) { return r.value("name", std::string("<sin nombre>")); }

TEST_F(UiAutoTest, EveryToolIsGatedCountsOneStepAndDescribesItsAction) {
  model(kDesktop);
  on(base::Os::Windows);
  struct Case {
    const char* tool;
    Json args;
    const char* action;
  };
  // Each case gives a tool, its arguments and the action text its step must carry. For example,
  // "añadir" counts as 6 characters, not its UTF-8 bytes, an absent name prints as None, and
  // ui_type_in_element defaults its role to Edit.
  const std::vector<Case> cases = {
      {"ui_find_element", {{"role", "Button"}}, "ui_find role=Button name=None"},
      {"ui_click_element", {{"name", "Aceptar"}}, "ui_click role=None name='Aceptar'"},
      {"ui_type_in_element",
       {{"text", "añadir"}, {"name", "x"}},
       "ui_type len=6 role=Edit name='x'"},
      {"ui_get_tree", Json::object(), "ui_get_tree app=None"},
      {"ui_annotate_screen", {{"app", "Prueba"}}, "ui_annotate app=Prueba"},
      {"ui_focus_window", {{"name", "Prueba"}}, "ui_focus_window Prueba"},
      {"ui_get_active_window", Json::object(), "ui_get_active_window"},
      {"ui_click_by_id", {{"element_id", 7}}, "ui_click_by_id 7"},
      {"ui_type_by_id", {{"element_id", 3}, {"text", "hola"}}, "ui_type_by_id 3 len=4"},
  };
  for (const auto& c : cases) {
    Json r = call(c.tool, c.args);
    // Without a session every tool gives the same refusal and emits no step.
    EXPECT_EQ(r, (Json{{"success", false},
                       {"error", "Sin sesion activa. Llama gui_session_start primero."}}))
        << c.tool;
  }
  EXPECT_THAT(steps_, IsEmpty());

  auto s = start(100);
  // With a budget of 100, each call uses one step and emits its action, whatever its result.
  for (const auto& c : cases) call(c.tool, c.args);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.action);
  EXPECT_EQ(steps_, expected);
  EXPECT_EQ(s->steps_used(), static_cast<int>(cases.size()));
}

TEST_F(UiAutoTest, NeitherRoleNorNameIsRefusedAfterTheStep) {
  model(kDesktop);
  on(base::Os::Windows);
  auto s = start();
  for (const char* tool : {"ui_find_element", "ui_click_element"}) {
    // The role-or-name check comes after the step is counted, so these three refusals use three
    // steps.
    EXPECT_EQ(call(tool)["error"], "Pasa al menos role o name");
  }
  // An explicit null role counts as absent and overrides the Edit default, so this call is refused
  // too.
  EXPECT_EQ(call("ui_type_in_element", {{"text", "x"}, {"role", nullptr}})["error"],
            "Pasa al menos role o name");
  EXPECT_EQ(s->steps_used(), 3);
}

TEST_F(UiAutoTest, WindowsSearchTakesTheFirstMatchInPreOrderAndNeverTheRoot) {
  auto& ua = model(kDesktop);
  on(base::Os::Windows);
  start();
  // The deep Cancelar precedes the shallow Ayuda and Guardar of the earlier window is outside
  // the app.
  EXPECT_EQ(name_of(call("ui_find_element", {{"role", "Button"}, {"app", "prueba"}})), "Cancelar");
  // Without app the whole desktop is searched, and Guardar in the first window comes first.
  EXPECT_EQ(name_of(call("ui_find_element", {{"role", "Button"}})), "Guardar");
  // The window searched is not an answer to its own role: its inner window is.
  EXPECT_EQ(name_of(call("ui_find_element", {{"role", "Window"}, {"app", "Prueba"}})), "Interno");
  // The nameless field is found by role alone. Its result also carries the empty class_name and
  // enabled.
  Json r = call("ui_find_element", {{"role", "Edit"}, {"app", "Prueba"}});
  EXPECT_EQ(r, (Json{{"success", true},
                     {"name", ""},
                     {"role", "EditControl"},
                     {"automation_id", "campo"},
                     {"class_name", ""},
                     {"rect", {110, 200, 490, 230}},
                     {"enabled", true}}));
  // No client action is recorded: a substring search walks the tree itself, unlike the exact
  // search below.
  EXPECT_THAT(ua.actions(), IsEmpty());
}

TEST_F(UiAutoTest, RoleAndNameMatchingOnWindowsAndMac) {
  struct Case {
    base::Os os;
    Json args;
    const char* found;  // null: "Elemento no encontrado"
  };
  // On Windows, "button" is not in the role table, so any element whose name contains "acepta" in
  // any case matches, and the text comes first. Exact names compare case-sensitively in full. On
  // macOS, "Button" also matches AXPopUpButton, so Formato comes first. AXDescription is never the
  // name, and the AXApplication root never matches.
  const std::vector<Case> cases = {
      // Windows: the table is case-sensitive; a role outside it restricts nothing.
      {base::Os::Windows, {{"role", "Button"}, {"name", "acepta"}}, "Aceptar"},
      {base::Os::Windows, {{"role", "button"}, {"name", "acepta"}}, "Acepta las condiciones"},
      {base::Os::Windows, {{"role", "Slider"}, {"name", "ACEPTA"}}, "Acepta las condiciones"},
      {base::Os::Windows, {{"name", "Aceptar"}, {"substring", false}}, "Aceptar"},
      {base::Os::Windows, {{"name", "aceptar"}, {"substring", false}}, nullptr},
      {base::Os::Windows, {{"name", "Acepta"}, {"substring", false}}, nullptr},
      // macOS: the role is a suffix of AXRole, case-sensitive; AXTitle else AXValue.
      {base::Os::MacOS, {{"role", "Button"}}, "Formato"},
      {base::Os::MacOS, {{"role", "button"}}, nullptr},
      {base::Os::MacOS, {{"name", "aceptar"}}, "Aceptar cambios"},
      {base::Os::MacOS, {{"role", "Button"}, {"name", "aceptar"}}, "Aceptar"},
      {base::Os::MacOS, {{"name", "Aceptar"}, {"substring", false}}, "Aceptar"},
      {base::Os::MacOS, {{"name", "Solo descripcion"}}, nullptr},
      {base::Os::MacOS, {{"role", "Application"}}, nullptr},
  };
  model(kDesktop);
  mac(kMacApps);
  start(100);
  for (const auto& c : cases) {
    on(c.os);
    Json args = c.args;
    // A zero timeout gives each case a single look with no waiting.
    args["timeout"] = 0;
    Json r = call("ui_find_element", args);
    if (c.found) {
      EXPECT_EQ(r["success"], true) << args.dump();
      EXPECT_EQ(name_of(r), c.found) << args.dump();
    } else {
      EXPECT_EQ(r, (Json{{"success", false}, {"error", "Elemento no encontrado"}})) << args.dump();
    }
  }
}

TEST_F(UiAutoTest, ExactNameIsAskedOfTheClientWithTheMappedType) {
  auto& ua = model(kDesktop);
  on(base::Os::Windows);
  start();
  call("ui_find_element", {{"role", "Button"},
                           {"name", "Ayuda"},
                           {"substring", false},
                           {"app", "Prueba"},
                           {"timeout", 0}});
  call("ui_find_element",
       {{"role", "button"}, {"name", "Nada"}, {"substring", false}, {"timeout", 0}});
  // Exact searches are asked of the client. Button maps to ButtonControl, the unmapped "button"
  // becomes "*", and with no app the search runs under the desktop root.
  EXPECT_THAT(ua.actions(), ElementsAre("find_first ButtonControl 'Ayuda' under Prueba",
                                        "find_first * 'Nada' under Escritorio"));
}

TEST_F(UiAutoTest, SearchesPollEveryQuarterSecondUntilTheTimeoutAndAtLeastOnce) {
  model(kDesktop);
  on(base::Os::Windows);
  start();
  EXPECT_EQ(call("ui_find_element", {{"name", "Nada"}, {"timeout", 1.0}})["error"],
            "Elemento no encontrado");
  // With a 1.0 s timeout the search waits four times 250 ms between looks. Each sleep moves the
  // manual clock, which ends the loop.
  EXPECT_EQ(sleeps(), (std::vector<long>{250, 250, 250, 250}));
  // Zero and negative timeouts look once and never sleep, whether or not the element is found.
  for (Json timeout : {Json(0), Json(-2.5)}) {
    clock_.advance(std::chrono::seconds(1));
    size_t before = clock_.sleeps().size();
    EXPECT_EQ(name_of(call("ui_find_element", {{"name", "Ayuda"}, {"timeout", timeout}})), "Ayuda");
    EXPECT_EQ(call("ui_find_element", {{"name", "Nada"}, {"timeout", timeout}})["error"],
              "Elemento no encontrado");
    EXPECT_EQ(clock_.sleeps().size(), before);
  }
  // macOS polls too, but a missing application ends the search at once.
  mac(kMacApps);
  on(base::Os::MacOS);
  size_t before = clock_.sleeps().size();
  // A missing application ends the search without sleeping.
  EXPECT_EQ(call("ui_find_element", {{"name", "x"}, {"app", "Safari"}})["error"],
            "Elemento no encontrado");
  EXPECT_EQ(clock_.sleeps().size(), before);
  call("ui_find_element", {{"name", "x"}, {"timeout", 0.5}});
  // 0.5 s gives two 250 ms sleeps.
  EXPECT_EQ(clock_.sleeps().size(), before + 2);
}

TEST_F(UiAutoTest, AnAppNamingNoWindow) {
  model(kDesktop);
  mac(kMacApps);
  start();
  on(base::Os::Windows);
  // The search runs over the whole desktop ...
  EXPECT_EQ(name_of(call("ui_find_element", {{"name", "Guardar"}, {"app", "Excel"}})), "Guardar");
  // ... the tree falls back to the active window (Cancelar climbs to its pane) ...
  Json tree = call("ui_get_tree", {{"app", "Excel"}});
  ASSERT_EQ(tree["success"], true);
  // The foreground Cancelar climbs past Grupo to Panel, which becomes the tree's first element.
  EXPECT_EQ(tree["elements"][0]["name"], "Panel");
  // ... and macOS finds nothing.
  on(base::Os::MacOS);
  EXPECT_EQ(call("ui_find_element", {{"name", "Aceptar"}, {"app", "Excel"}})["error"],
            "Elemento no encontrado");
  // The tree tool gives its own error for an unknown app.
  EXPECT_EQ(call("ui_get_tree", {{"app", "Excel"}})["error"], "App no encontrada");
}

TEST_F(UiAutoTest, TreeDepthIsClampedAndNamelessElementsLeftOutExceptWindowsAndPanes) {
  model(tower());
  on(base::Os::Windows);
  start();
  auto names = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& e : r["elements"]) out.push_back(e["name"]);
    return out;
  };
  // Depth 1 still yields three levels, and depth 50 stops at d12 with thirteen elements: the
  // requested depth is clamped at both ends.
  EXPECT_THAT(names(call("ui_get_tree", {{"max_depth", 1}})), ElementsAre("Torre", "d1", "d2"));
  Json deep = call("ui_get_tree", {{"max_depth", 50}});
  EXPECT_EQ(deep["count"], 13);
  EXPECT_EQ(names(deep).back(), "d12");

  model(kDesktop);
  Json r = call("ui_get_tree", {{"app", "Prueba"}});
  std::vector<std::string> got = names(r);
  // The nameless edit field is left out, and the order is pre-order.
  EXPECT_THAT(got, ElementsAre("Prueba", "Panel", "Grupo", "Cancelar", "Acepta las condiciones",
                               "Aceptar", "Ayuda", "Interno"));
  EXPECT_EQ(r["count"], got.size());

  // macOS: every element described, kept when it has a name (a description counts).
  mac(kMacApps);
  on(base::Os::MacOS);
  Json m = call("ui_get_tree");
  // Notas is the active app, so its tree is listed. "hola" comes from AXValue and "Solo
  // descripcion" from AXDescription.
  EXPECT_THAT(names(m), ElementsAre("Notas", "Nota", "Formato", "Aceptar cambios", "Aceptar",
                                    "hola", "Solo descripcion"));
  // The frame [10, 20, 80, 24] becomes position and size strings.
  EXPECT_EQ(m["elements"][2], (Json{{"role", "AXPopUpButton"},
                                    {"name", "Formato"},
                                    {"rect", {{"position", "x=10 y=20"}, {"size", "w=80 h=24"}}}}));
  // An element without a frame has a null rect.
  EXPECT_EQ(m["elements"][1]["rect"], nullptr);
}

TEST_F(UiAutoTest, TreeStopsAtTwoHundredAndReportsAFailedReadAsItsText) {
  Json buttons = Json::array();
  for (int i = 0; i < 250; ++i) {
    buttons.push_back({{"name", "b" + std::to_string(i)}, {"type", "ButtonControl"}});
  }
  Json fixture = {
      {"windows", {{{"name", "Lista"}, {"type", "WindowControl"}, {"children", buttons}}}}};
  auto& ua = model(fixture.dump());
  on(base::Os::Windows);
  start();
  Json r = call("ui_get_tree", {{"app", "Lista"}});
  // 250 buttons are cut to 200 elements in all, the window among them.
  EXPECT_EQ(r["count"], 200);
  EXPECT_EQ(r["elements"].size(), 200u);
  ua.set_unavailable("Accesibilidad no disponible en este escritorio (bus caido)");
  // A failed read is returned as the tool's error with the interface's text, not thrown.
  EXPECT_EQ(call("ui_get_tree", {{"app", "Lista"}}),
            (Json{{"success", false},
                  {"error", "Accesibilidad no disponible en este escritorio (bus caido)"}}));
}

TEST_F(UiAutoTest, ChildrenThatCannotBeReadEndOnlyThatDescent) {
  model(R"({"windows": [{"name": "W", "type": "WindowControl", "children": [
      {"name": "Roto", "type": "PaneControl", "fail_children": true,
       "children": [{"name": "Oculto", "type": "ButtonControl"}]},
      {"name": "Despues", "type": "ButtonControl"}]}]})");
  on(base::Os::Linux);
  start();
  // Roto's children cannot be read, so Oculto is never reached and the search goes on to Despues.
  EXPECT_EQ(name_of(call("ui_find_element", {{"role", "Button"}})), "Despues");
  Json tree = call("ui_get_tree", {{"app", "W"}});
  // W, Roto and Despues make three elements.
  EXPECT_EQ(tree["count"], 3);
}

TEST_F(UiAutoTest, ElementClicksGoToTheCentreThenWait) {
  model(kDesktop);
  on(base::Os::Windows);
  start();
  Json r = call("ui_click_element", {{"name", "Aceptar"}, {"role", "Button"}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["rect"], (Json{400, 350, 480, 381}));
  // The centre of [400, 350, 480, 381] is (440, 365): 365.5 is truncated.
  EXPECT_THAT(input_.calls(), ElementsAre("move 440,365", "button left down", "button left up"));
  // A 100 ms wait follows the click.
  EXPECT_EQ(sleeps().back(), 100);

  input_.clear();
  on(base::Os::Linux);
  // Ayuda [450, 105, 495, 118] centres at (472, 111) after truncation, and double gives two
  // down/up pairs.
  EXPECT_EQ(call("ui_click_element", {{"name", "Ayuda"}, {"double", true}})["success"], true);
  EXPECT_THAT(input_.calls(), ElementsAre("move 472,111", "button left down", "button left up",
                                          "button left down", "button left up"));

  // A failing input call becomes the error, with the element's name still attached.
  input_.fail_on("button left down", "entrada bloqueada");
  Json failed = call("ui_click_element", {{"name", "Cancelar"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"], "entrada bloqueada");
  EXPECT_EQ(failed["name"], "Cancelar");
}

TEST_F(UiAutoTest, MacClickPressesAndDoubleChangesNothing) {
  auto& ax = mac(kMacApps);
  on(base::Os::MacOS);
  start();
  // On macOS the element is pressed through accessibility with no pointer input, and double
  // changes nothing. The rect is null because the button has no frame.
  Json r = call("ui_click_element", {{"role", "Button"}, {"name", "Aceptar"}, {"double", true}});
  EXPECT_EQ(
      r, (Json{{"success", true}, {"role", "AXButton"}, {"name", "Aceptar"}, {"rect", nullptr}}));
  EXPECT_THAT(ax.actions(), ElementsAre("press Aceptar"));
  EXPECT_THAT(input_.calls(), IsEmpty());
}

// Collects the characters of Unicode key-down events, whose scan field carries the UTF-16 unit.
// Key-ups are ignored, so each character is counted once. Pauses are recorded instead of slept.
struct RecordingKeys : util::KeySender {
  std::u16string typed;
  std::vector<double> pauses;
  size_t send(const std::vector<util::KeyboardInput>& batch) override {
    for (const auto& k : batch) {
      if ((k.flags & util::kKeyEventUnicode) && !(k.flags & util::kKeyEventKeyUp)) {
        typed.push_back(static_cast<char16_t>(k.scan));
      }
    }
    return batch.size();
  }
  void sleep(double seconds) override { pauses.push_back(seconds); }
};

TEST_F(UiAutoTest, TypingFocusesTheFieldOrClicksItThenTypesAfterItsContent) {
  auto& ua = model(kDesktop);
  on(base::Os::Windows);
  start();
  RecordingKeys keys;
  util::ScopedKeySender keys_scope(keys);
  // With neither name nor role, the default Edit role finds the field "campo" in Prueba.
  Json r = call("ui_type_in_element", {{"text", "Añadir ñandú €"}, {"app", "Prueba"}});
  EXPECT_EQ(r["success"], true);
  // 14 is the count of UTF-16 units: ñ, ú and € are one unit each.
  EXPECT_EQ(r["typed"], 14);
  EXPECT_EQ(r["automation_id"], "campo");
  EXPECT_EQ(keys.typed, u"Añadir ñandú €");
  // One 5 ms pause per character.
  EXPECT_EQ(keys.pauses, std::vector<double>(14, 0.005));
  // The focus succeeded, so nothing was clicked.
  EXPECT_THAT(ua.actions(), ElementsAre("focus campo"));
  EXPECT_THAT(input_.calls(), IsEmpty());

  // A field that refuses the focus is clicked instead (then 0.05 s).
  model(R"({"windows": [{"name": "W", "type": "WindowControl", "children": [
      {"name": "Campo", "type": "EditControl", "fail_focus": true, "rect": [0, 0, 10, 20]}]}]})");
  on(base::Os::Linux);
  input_.clear();
  EXPECT_EQ(call("ui_type_in_element", {{"text", "hola"}})["success"], true);
  // Campo refused focus, so it is clicked at the centre of [0, 0, 10, 20], which is (5, 10). The
  // text then goes through the input device one character per call.
  EXPECT_THAT(input_.calls(), ElementsAre("move 5,10", "button left down", "button left up",
                                          "text h", "text o", "text l", "text a"));
  EXPECT_THAT(sleeps(), ::testing::Contains(50));
}

TEST_F(UiAutoTest, AStopDuringTypingEndsItBetweenCharacters) {
  model(kDesktop);
  on(base::Os::Windows);
  start();
  struct StoppingKeys : RecordingKeys {
    size_t send(const std::vector<util::KeyboardInput>& batch) override {
      size_t n = RecordingKeys::send(batch);
      gui_session::request_stop();  // the user's stop button while the first key goes
      return n;
    }
  } keys;
  util::ScopedKeySender keys_scope(keys);
  // The stop requested while the first key is sent is seen before the second character, so only
  // "h" is typed and the call reports the stop.
  EXPECT_EQ(call("ui_type_in_element", {{"text", "hola"}, {"app", "Prueba"}}),
            (Json{{"success", false}, {"error", "Sesion detenida por el usuario."}}));
  EXPECT_EQ(keys.typed, u"h");
}

TEST_F(UiAutoTest, PasswordWordsAreRefusedBeforeAnySearch) {
  auto& ua = model(kDesktop);
  on(base::Os::Windows);
  auto s = start();
  // Matching ignores case ("PassWord") and covers the Spanish word too.
  for (const char* text : {"mi PassWord", "la contrasena es x"}) {
    EXPECT_EQ(
        call("ui_type_in_element", {{"text", text}, {"name", "Aceptar"}, {"substring", false}}),
        (Json{{"success", false}, {"error", "Texto parece password; usa gui_request_password."}}));
  }
  // The refusals still use their steps, while the client sees no search.
  EXPECT_EQ(s->steps_used(), 2);
  EXPECT_THAT(ua.actions(), IsEmpty());
}

TEST_F(UiAutoTest, MacTypingReplacesTheValue) {
  auto& ax = mac(kMacApps);
  on(base::Os::MacOS);
  start();
  // "TextField" matches AXTextField. Typing sets AXValue directly, replacing "hola".
  Json r = call("ui_type_in_element", {{"text", "nuevo"}, {"role", "TextField"}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["typed"], 5);
  EXPECT_EQ(ax.attribute_of("cuerpo", "AXValue"), "nuevo");
  EXPECT_THAT(ax.actions(), ElementsAre("set_value cuerpo nuevo"));
}

TEST_F(UiAutoTest, FocusWindow) {
  auto& ua = model(R"({"windows": [
      {"name": "Prueba", "type": "WindowControl", "fail_activate": true},
      {"name": "Documento - Writer", "type": "WindowControl"}]})");
  on(base::Os::Windows);
  start();
  // The window name is matched as a substring ignoring case, so "writer" finds "Documento -
  // Writer".
  EXPECT_EQ(call("ui_focus_window", {{"name", "writer"}}),
            (Json{{"success", true}, {"title", "Documento - Writer"}}));
  // A failed activation reports the window's title.
  EXPECT_EQ(call("ui_focus_window", {{"name", "prueba"}})["error"], "no se pudo activate: Prueba");
  EXPECT_THAT(ua.actions(), ElementsAre("activate Documento - Writer", "activate Prueba (fallo)"));
  size_t before = clock_.sleeps().size();
  EXPECT_EQ(call("ui_focus_window", {{"name", "Calc"}, {"timeout", 0.5}})["error"],
            "Ventana no encontrada");
  // Half a second of polling gives two 250 ms sleeps before the window is reported missing.
  EXPECT_EQ(clock_.sleeps().size(), before + 2);

  auto& ax = mac(kMacApps);
  on(base::Os::MacOS);
  before = clock_.sleeps().size();
  EXPECT_EQ(call("ui_focus_window", {{"name", "finder"}}),
            (Json{{"success", true}, {"title", "Finder"}}));
  EXPECT_EQ(call("ui_focus_window", {{"name", "Safari"}, {"timeout", 5}})["error"],
            "App no encontrada");
  // On macOS a missing app ends at once, even with a 5 s timeout.
  EXPECT_EQ(clock_.sleeps().size(), before);
  // Only Finder, by its pid 11, was activated.
  EXPECT_THAT(ax.actions(), ElementsAre("activate 11"));
}

TEST_F(UiAutoTest, ActiveWindow) {
  auto& ua = model(kDesktop);
  on(base::Os::Windows);
  start();
  // The foreground button climbs past its group and pane... to the pane, which stops the climb.
  EXPECT_EQ(call("ui_get_active_window"), (Json{{"success", true},
                                                {"title", "Panel"},
                                                {"role", "PaneControl"},
                                                {"class_name", ""},
                                                {"rect", {100, 120, 500, 400}}}));
  ua.set_foreground("Guardar");
  // The climb from Guardar reaches its window.
  EXPECT_EQ(call("ui_get_active_window")["title"], "Bloc de notas");
  ua.set_foreground("");
  // With no foreground element the window cannot be detected.
  EXPECT_EQ(call("ui_get_active_window")["error"], "No se pudo detectar la ventana activa");

  mac(kMacApps);
  on(base::Os::MacOS);
  EXPECT_EQ(call("ui_get_active_window"),
            (Json{{"success", true}, {"title", "Notas"}, {"pid", 42}}));
  // No app is marked active.
  mac(R"({"apps": [{"name": "Finder", "pid": 1}]})");
  EXPECT_EQ(call("ui_get_active_window")["error"], "No hay app activa");
}

TEST_F(UiAutoTest, TheSessionEndReachesTheClientUsedInIt) {
  auto& ua = model(kDesktop);
  on(base::Os::Linux);
  start();
  gui_session::end();
  EXPECT_EQ(ua.session_ended_calls(), 0);  // not used in that session

  start();
  // A search whose interface fails is the call's failure, with the interface's text.
  ua.set_unavailable("Accesibilidad no disponible en este escritorio (sin bus)");
  EXPECT_THROW(call("ui_find_element", {{"name", "x"}}), platform::UiAutomationError);
  gui_session::end();
  // The client was used in this session, so ending it notifies the client once, and a second end
  // adds nothing.
  EXPECT_EQ(ua.session_ended_calls(), 1);
  gui_session::end();
  EXPECT_EQ(ua.session_ended_calls(), 1);
}

TEST_F(UiAutoTest, GroupRowsAreDeclaredAndLoadNeedsTheDisplay) {
  ToolGroup g = ui_auto_group();
  EXPECT_EQ(g.name, "ui_auto");
  EXPECT_TRUE(g.desktop);
  auto rows = g.load(base::Os::Linux);
  // The loaded rows match the declared ones, in order, by name and description, and none asks for
  // confirmation.
  ASSERT_EQ(rows.size(), g.declared.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, g.declared[i].name);
    EXPECT_EQ(rows[i].description, g.declared[i].description);
    EXPECT_FALSE(rows[i].requires_confirmation);
  }
  // When the screen cannot be opened, load throws, carrying the screen's error text unchanged.
  screen_.fail_open("no hay pantalla X");
  EXPECT_THROW(
      {
        try {
          g.load(base::Os::Linux);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "no hay pantalla X");
          // Rethrown so EXPECT_THROW still sees the exception after its text is checked.
          throw;
        }
      },
      std::exception);
}

}  // namespace
}  // namespace tavro_agent::tools::ui_auto
