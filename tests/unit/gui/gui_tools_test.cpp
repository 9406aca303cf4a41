/*
 * Drives each gui tool through the fixture's tool group and checks both the JSON it returns and
 * the exact calls it makes on the recording input device. Starting a session calibrates by probing
 * pointer moves, caps the step budget and refuses a second session. Every other tool passes the
 * gate first, so most tests call start() before acting. A screenshot stores a capture whose scale
 * and offset later clicks use to map image points to screen points. Platform overrides switch key
 * aliases, the typing path and app launching per system, and the fixture's manual clock records
 * sleeps instead of waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gui_fixture.h"
#include "support/fake_runner.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/gui_shell_open.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using base::Os;
using base::ScopedPlatformForTesting;
using std::chrono::milliseconds;
using Calls = std::vector<std::string>;

// ---- session start and end ---------------------------------------------------------------

TEST_F(GuiToolsTest, StartCalibratesOpensAndRefusesASecondSession) {
  // A 2880x1800 capture over a 1440x900 input space gives a factor of 2 on each axis.
  screen.set_monitors({{0, 0, 2880, 1800}});
  input.set_screen({1440, 900});
  Json r = call("gui_session_start", {{"purpose", "Configurar correo"}, {"max_steps", 500}});
  ASSERT_EQ(r["success"], true) << r.dump();
  // The requested 500 steps are capped at 200.
  EXPECT_EQ(r["max_steps"], 200);
  const Json& cal = r["calibration"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : cal.items()) keys.push_back(k);
  // The keys are compared as a list, so their order in the reply is part of what is checked.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"input_size", "capture_physical_size", "capture_logical_size",
                                      "retina_factor_x", "retina_factor_y", "platform",
                                      "control_ok", "probe_p1", "probe_p2", "permission_hint"}));
  EXPECT_EQ(cal["input_size"], Json::array({1440, 900}));
  EXPECT_EQ(cal["capture_physical_size"], Json::array({2880, 1800}));
  EXPECT_EQ(cal["retina_factor_x"], 2.0);
  // The probe moves the pointer to these two points to see that it follows.
  // ProbeFailureGivesTheShortRecord below makes the first of these moves fail.
  EXPECT_EQ(cal["probe_p1"], Json::array({100, 100}));
  EXPECT_EQ(cal["probe_p2"], Json::array({500, 500}));
  EXPECT_TRUE(cal["permission_hint"].is_null());
  // The probe puts the pointer back where it was.
  EXPECT_EQ(input.calls().back(), "move 960,540");
  EXPECT_TRUE(std::filesystem::is_directory(r["log_dir"].get<std::string>()));
  // Monitors are reported in input coordinates, 1440x900 rather than the physical 2880x1800, and
  // numbered from 1.
  EXPECT_EQ(r["monitors"],
            Json::parse(R"([{"index":1,"left":0,"top":0,"width":1440,"height":900}])"));

  // A second start is refused, and the first session's purpose stays in place.
  Json again = call("gui_session_start", {{"purpose", "otra"}});
  EXPECT_EQ(again,
            (Json{{"success", false}, {"error", "Ya hay una sesion activa. Cierrala primero."}}));
  EXPECT_EQ(gui_session::current()->purpose, "Configurar correo");
}

// A pointer the system does not let us move (macOS without the accessibility permission).
class StuckPointer : public platform::RecordingInput {
 public:
  // pointer() always reports the same point, so the probe never sees the pointer reach its
  // targets.
  platform::Point pointer() override { return {7, 7}; }
};

TEST_F(GuiToolsTest, PointerThatDoesNotMoveOpensNoSessionAndNamesThePermissionOnMac) {
  StuckPointer stuck;
  platform::ScopedInputDeviceForTesting scope(platform::RecordingInput::opener(stuck));
  // On both systems no session opens and control_ok is false. Only macOS names the accessibility
  // setting; Windows keeps permission_hint null and gives general advice.
  for (Os os : {Os::MacOS, Os::Windows}) {
    ScopedPlatformForTesting platform(os);
    Json r = call("gui_session_start", {{"purpose", "p"}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["calibration"]["control_ok"], false);
    std::string error = r["error"];
    // rfind from position 0 returns 0 only when the error starts with this sentence.
    EXPECT_EQ(error.rfind("El sistema operativo NO esta permitiendo controlar el raton. ", 0), 0u);
    if (os == Os::MacOS) {
      EXPECT_NE(error.find("Privacidad y Seguridad -> Accesibilidad"), std::string::npos) << error;
    } else {
      EXPECT_EQ(r["calibration"]["permission_hint"], nullptr);
      EXPECT_NE(error.find("Revisa los permisos del agente."), std::string::npos) << error;
    }
    EXPECT_FALSE(gui_session::is_active());
  }
}

// When a probe move throws, calibration stops early. It returns only the sizes, the platform,
// control_ok and the device's error, without the factors or the probe points.
TEST_F(GuiToolsTest, ProbeFailureGivesTheShortRecord) {
  input.fail_on("move 100,100", "sin permiso");
  Json r = call("gui_session_start", {{"purpose", "p"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["calibration"], (Json{{"input_size", {1920, 1080}},
                                    {"capture_physical_size", {1920, 1080}},
                                    {"platform", base::platform_id()},
                                    {"control_ok", false},
                                    {"error", "sin permiso"}}));
  EXPECT_FALSE(gui_session::is_active());
}

// With no session, end still succeeds and adds a note. With a session, the summary doubles as the
// reason in the "ended" event, and an empty summary gives "completed". The first end runs before
// the listener exists, so it adds no reason.
TEST_F(GuiToolsTest, EndWithAndWithoutSession) {
  EXPECT_EQ(call("gui_session_end"), (Json{{"success", true}, {"note", "no habia sesion"}}));
  std::vector<std::string> reasons;
  gui_session::add_listener([&](const std::string& e, const Json& p) {
    if (e == "ended") reasons.push_back(p["reason"]);
  });
  start();
  EXPECT_EQ(call("gui_session_end"), (Json{{"success", true}, {"summary", ""}}));
  start();
  EXPECT_EQ(call("gui_session_end", {{"summary", "hecho"}}),
            (Json{{"success", true}, {"summary", "hecho"}}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"completed", "hecho"}));
}

// ---- gate and screenshots ----------------------------------------------------------------

TEST_F(GuiToolsTest, GatedToolsWithoutSessionGiveTheirTextAndTouchNothing) {
  // The screenshot tool has its own wording, and the other tools share the short text. None of
  // them touches the input device or grabs the screen.
  EXPECT_EQ(call("gui_screenshot")["error"], "Sin sesion activa. Llama gui_session_start primero.");
  EXPECT_EQ(call("gui_click", {{"x", 1}, {"y", 2}})["error"], "Sin sesion activa.");
  EXPECT_EQ(call("gui_type", {{"text", "x"}})["error"], "Sin sesion activa.");
  EXPECT_EQ(call("gui_wait", {{"seconds", 1}})["error"], "Sin sesion activa.");
  EXPECT_TRUE(input.calls().empty());
  EXPECT_TRUE(screen.grabs().empty());
}

// One screenshot-then-click case. image_size, scale and offset are the screenshot's reply, and
// screen is where the click must land: offset plus image point times scale.
struct MappingCase {
  const char* what;
  std::vector<platform::Rect> monitors;
  platform::Size input;
  int density;  // device pixels per listed pixel
  int monitor_index;
  Json image_size, scale, offset;
  int x, y;
  platform::Point screen;
};

// clang-format off
TEST_F(GuiToolsTest, ClickAfterScreenshotLandsOnTheImagePoint) {
  // 4K: the 3840-wide capture comes back 2560 wide, so the scale is 1.5 and image point 1000,500
  // lands at 1500,750. Monitor indexes count from 1: 0 is read as 1, and 9, past the end, as the
  // last monitor. On Retina the doubled device pixels are not counted, so the image keeps the
  // listed 1440x900 and the scale stays 1.
  const std::vector<MappingCase> cases = {
      {"4K at 1.5", {{0, 0, 3840, 2160}}, {3840, 2160}, 1, 1,
       {2560, 1440}, {1.5, 1.5}, {0, 0}, 1000, 500, {1500, 750}},
      {"5K at 2", {{0, 0, 5120, 2880}}, {5120, 2880}, 1, 1,
       {2560, 1440}, {2.0, 2.0}, {0, 0}, 100, 50, {200, 100}},
      {"left of the primary", {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}, {1920, 1080}, 1, 2,
       {1920, 1080}, {1.0, 1.0}, {-1920, 0}, 10, 10, {-1910, 10}},
      {"index 0 is monitor 1", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {1920, 1080}, 1, 0,
       {1920, 1080}, {1.0, 1.0}, {0, 0}, 5, 6, {5, 6}},
      {"too large is the last", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {1920, 1080}, 1, 9,
       {1280, 1024}, {1.0, 1.0}, {1920, 0}, 5, 6, {1925, 6}},
      {"Retina", {{0, 0, 1440, 900}}, {1440, 900}, 2, 1,
       {1440, 900}, {1.0, 1.0}, {0, 0}, 700, 400, {700, 400}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen.set_monitors(c.monitors);
    screen.set_scale(c.density);
    input.set_screen(c.input);
    // Each case opens and ends its own session, so the stored capture is fresh. start() clears the
    // probe's calls, leaving only the click's three.
    start();
    Json shot = call("gui_screenshot", {{"monitor_index", c.monitor_index}});
    ASSERT_EQ(shot["success"], true) << shot.dump();
    EXPECT_EQ(shot["image_size"], c.image_size);
    EXPECT_EQ(shot["_mime"], "image/png");
    EXPECT_EQ(shot["scale"], c.scale);
    EXPECT_EQ(shot["offset"], c.offset);
    EXPECT_EQ(shot["input_size"], Json::array({c.input.width, c.input.height}));
    Json click = call("gui_click", {{"x", c.x}, {"y", c.y}});
    ASSERT_EQ(click["success"], true) << click.dump();
    EXPECT_EQ(click["screen_coords"], Json::array({c.screen.x, c.screen.y}));
    // The pointer is read back after the click and must sit on the target point.
    EXPECT_EQ(click["actual_cursor_after"], Json::array({c.screen.x, c.screen.y}));
    EXPECT_EQ(input.calls(),
              (Calls{"move " + std::to_string(c.screen.x) + "," + std::to_string(c.screen.y),
                     "button left down", "button left up"}));
    call("gui_session_end");
  }
}

// Without a capture, x and y are used as screen coordinates unchanged, and a double click presses
// and releases twice. An unknown button is refused only after the gate, so it still uses a step:
// two calls, two steps.
TEST_F(GuiToolsTest, ClickBeforeAnyScreenshotUsesScreenCoordinates) {
  start();
  Json r = call("gui_click", {{"x", 300}, {"y", 200}, {"button", "right"}, {"double", true}});
  EXPECT_EQ(r["screen_coords"], Json::array({300, 200}));
  EXPECT_EQ(input.calls(), (Calls{"move 300,200", "button right down", "button right up",
                                  "button right down", "button right up"}));
  Json bad = call("gui_click", {{"x", 1}, {"y", 1}, {"button", "lateral"}});
  EXPECT_EQ(bad, (Json{{"success", false}, {"error", "boton desconocido: lateral"}}));
  EXPECT_EQ(gui_session::current()->steps_used(), 2);
}

// The button goes down at the start point and comes up only after the move to the end. With
// duration 0 the drag is a single move call.
TEST_F(GuiToolsTest, DragMovesThenHoldsTheLeftButtonToTheEnd) {
  start();
  Json r = call("gui_drag", {{"x1", 10}, {"y1", 20}, {"x2", 30}, {"y2", 40}, {"duration", 0}});
  EXPECT_EQ(r, (Json{{"success", true}, {"from_screen", {10, 20}}, {"to_screen", {30, 40}}}));
  EXPECT_EQ(input.calls(),
            (Calls{"move 10,20", "button left down", "move 30,40", "button left up"}));
}

// ---- keyboard ----------------------------------------------------------------------------

TEST_F(GuiToolsTest, PressSplitsAliasesAndChords) {
  struct Case {
    Os os;
    const char* keys;
    Calls calls;
  };
  // Key names are lowercased. Spaces and empty pieces between plus signs are dropped, and "cmd" or
  // "Command" map to win on macOS. Keys are released in the reverse of the order they were
  // pressed.
  const std::vector<Case> cases = {
      {Os::MacOS, "cmd+V", {"key win down", "key v down", "key v up", "key win up"}},
      {Os::MacOS, "Command + v", {"key win down", "key v down", "key v up", "key win up"}},
      {Os::Windows, "win", {"key win down", "key win up"}},
      {Os::Linux,
       "ctrl+shift+ESC",
       {"key ctrl down", "key shift down", "key esc down", "key esc up", "key shift up",
        "key ctrl up"}},
      {Os::Linux, " enter ++ ", {"key enter down", "key enter up"}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ScopedPlatformForTesting platform(c.os);
    // One session serves all cases, and clearing the calls per case limits each comparison to that
    // chord's own calls.
    input.clear();
    Json r = call("gui_press", {{"keys", c.keys}});
    EXPECT_EQ(r, (Json{{"success", true}, {"keys", c.keys}}));
    EXPECT_EQ(input.calls(), c.calls);
  }
}

// A chord with an unknown name is rejected before any key goes down. When a key press fails, the
// keys already down are released and the device's error is returned. A keys string with only
// separators gives "keys vacio".
TEST_F(GuiToolsTest, PressFailuresLeaveNoKeyDown) {
  start();
  Json unknown = call("gui_press", {{"keys", "ctrl+tecla_rara"}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("tecla_rara"), std::string::npos);
  EXPECT_TRUE(input.calls().empty());

  input.fail_on("key alt down", "rechazada");
  Json failed = call("gui_press", {{"keys", "ctrl+alt+del"}});
  EXPECT_EQ(failed, (Json{{"success", false}, {"error", "rechazada"}}));
  // The failed alt press is recorded but not released, while ctrl, which did go down, is released.
  EXPECT_EQ(input.calls(), (Calls{"key ctrl down", "key alt down (fallo)", "key ctrl up"}));

  EXPECT_EQ(call("gui_press", {{"keys", " + "}})["error"], "keys vacio");
}

// The password check ignores case and runs after the gate, so each refused call still uses a step
// and types nothing.
TEST_F(GuiToolsTest, TypeRefusesPasswordWordsAfterUsingTheStep) {
  start();
  for (const char* text : {"mi PassWord es", "la contrasena"}) {
    EXPECT_EQ(
        call("gui_type", {{"text", text}}),
        (Json{{"success", false},
              {"error", "Texto sospechoso de contener una password. Usa gui_request_password."}}));
  }
  EXPECT_EQ(gui_session::current()->steps_used(), 2);
  EXPECT_TRUE(input.calls().empty());
  // The accented Spanish word is not looked for.
  EXPECT_EQ(call("gui_type", {{"text", "contraseña"}})["typed"], 10);
}

TEST_F(GuiToolsTest, TypeGoesCharacterByCharacterWithOnePause) {
  start();
  // With three characters, the tool sleeps 50 ms in each of the two gaps and then makes one 150 ms
  // input pause at the end.
  platform::set_input_pause(0.15);
  size_t before = clock.sleeps().size();
  Json r = call("gui_type", {{"text", "añ€"}, {"interval", 0.05}});
  EXPECT_EQ(r, (Json{{"success", true}, {"typed", 3}}));
  EXPECT_EQ(input.calls(), (Calls{"text a", "text ñ", "text €"}));
  std::vector<milliseconds> sleeps = clock.sleeps();
  // Drops the sleeps made by start(), leaving only those of the typing.
  sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<long>(before));
  EXPECT_EQ(sleeps,
            (std::vector<milliseconds>{milliseconds(50), milliseconds(50), milliseconds(150)}));
}

// Stops the session once two characters went out, as the window's stop control would.
class StoppingInput : public platform::RecordingInput {
 public:
  // Counts each character passed through and requests a stop after the second.
  void type_text(std::string_view text, double interval) override {
    RecordingInput::type_text(text, interval);
    if (++typed == 2) gui_session::request_stop();
  }
  int typed = 0;
};

// Typing checks for a stop between characters and throws StoppedError instead of returning a
// refusal, so exactly two characters were sent.
TEST_F(GuiToolsTest, StopBetweenCharactersEndsTheTyping) {
  StoppingInput stopping;
  platform::ScopedInputDeviceForTesting scope(platform::RecordingInput::opener(stopping));
  start();
  EXPECT_THROW(call("gui_type", {{"text", "Hola mundo"}}), gui::StoppedError);
  EXPECT_EQ(stopping.typed, 2);
}

TEST_F(GuiToolsTest, TypeOnWindowsGoesThroughUnicodeTyping) {
  // On Windows, typing bypasses the input device and sends key events whose scan field carries
  // UTF-16 units. This sender records each key-down's unit and counts the sleeps, one per
  // character here.
  struct Keys : tools::util::KeySender {
    size_t send(const std::vector<tools::util::KeyboardInput>& b) override {
      for (const auto& k : b) {
        if (!(k.flags & tools::util::kKeyEventKeyUp)) units.push_back(k.scan);
      }
      return b.size();
    }
    void sleep(double) override { ++sleeps; }
    std::u16string units;
    int sleeps = 0;
  } keys;
  tools::util::ScopedKeySender scope(keys);
  start();
  ScopedPlatformForTesting win(Os::Windows);
  EXPECT_EQ(call("gui_type", {{"text", "Añ"}})["typed"], 2);
  EXPECT_EQ(keys.units, u"Añ");
  EXPECT_EQ(keys.sleeps, 2);
  EXPECT_TRUE(input.calls().empty());
}

// ---- scroll, wait ------------------------------------------------------------------------

TEST_F(GuiToolsTest, ScrollUpOnlyForUpAndAmountAsGiven) {
  start();
  struct Case {
    Json direction, amount;
    const char* call;
  };
  // Only the exact lowercase "up" gives a positive wheel; "UP" and "arriba" scroll down. amount
  // may be a string and is truncated, so 2.9 becomes 2, while the reply echoes both values as
  // given. With no arguments the tool scrolls down by 5.
  for (const auto& c : std::vector<Case>{{"up", 3, "wheel 3"},
                                         {"down", 3, "wheel -3"},
                                         {"arriba", 2, "wheel -2"},
                                         {"UP", "4", "wheel -4"},
                                         {"up", 2.9, "wheel 2"}}) {
    input.clear();
    Json r = call("gui_scroll", {{"direction", c.direction}, {"amount", c.amount}});
    EXPECT_EQ(r, (Json{{"success", true}, {"direction", c.direction}, {"amount", c.amount}}));
    EXPECT_EQ(input.calls(), Calls{c.call});
  }
  input.clear();
  call("gui_scroll");
  EXPECT_EQ(input.calls(), Calls{"wheel -5"});
}

TEST_F(GuiToolsTest, WaitClampsBetweenATenthAndFifteenSeconds) {
  start();
  for (auto [asked, waited, ms] : std::vector<std::tuple<double, double, int>>{
           {0, 0.1, 100}, {60, 15.0, 15000}, {2.5, 2.5, 2500}, {-3, 0.1, 100}}) {
    size_t before = clock.sleeps().size();
    Json r = call("gui_wait", {{"seconds", asked}});
    EXPECT_EQ(r, (Json{{"success", true}, {"waited", waited}}));
    ASSERT_EQ(clock.sleeps().size(), before + 1);
    EXPECT_EQ(clock.sleeps().back(), milliseconds(ms));
  }
}

TEST_F(GuiToolsTest, AStopFromTheWindowEndsAWaitAtOnce) {
  start();
  base::ManualClock still;  // moves only when told: the wait can only end by the stop
  gui::ScopedClockForTesting scope(still);
  Json r;
  std::thread waiting([&] { r = call("gui_wait", {{"seconds", 10}}); });
  // The stop is sent only after the tool is already sleeping. Otherwise it could land before the
  // wait began, and the test would not show that a wait in progress is cut short.
  ASSERT_TRUE(still.wait_for_sleepers(1));
  gui_session::request_stop();
  waiting.join();
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Sesion detenida por el usuario."}}));
}

// Each step event describes the call from its raw arguments. open_app keeps the spaces in the
// name, type gives only a character count, and the password step names the field but not the
// value.
TEST_F(GuiToolsTest, StepEventsDescribeActionsAsGiven) {
  std::vector<std::string> actions;
  gui_session::add_listener([&](const std::string& e, const Json& p) {
    if (e == "step") actions.push_back(p["action"]);
  });
  start();
  call("gui_click", {{"x", 3}, {"y", 4}});
  call("gui_drag", {{"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}, {"duration", 0}});
  call("gui_type", {{"text", "ñandú"}});
  call("gui_scroll", {{"direction", "up"}, {"amount", 2}});
  call("gui_wait", {{"seconds", 1.5}});
  call("gui_press", {{"keys", "ctrl+C"}});
  call("gui_open_app", {{"name", " Mail "}});
  call("gui_request_password", {{"field_description", "clave wifi"}});
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "click 3,4", "drag 1,2->3,4", "type 5 chars", "scroll up 2", "wait 1.5s",
                         "press ctrl+C", "open_app  Mail ", "request_password (clave wifi)"}));
}

// ---- open_app ----------------------------------------------------------------------------

class RecordingShell : public gui::ShellOpen {
 public:
  struct App : gui::LaunchedApp {
    std::optional<int> code;
    // Returns the code set at launch. Left empty, the launch counts as a success, just like 0.
    std::optional<int> exit_code() override { return code; }
  };
  std::unique_ptr<gui::LaunchedApp> open(const std::string& name) override {
    // The name is recorded before any throw, so refused launches are listed too.
    opened.push_back(name);
    if (refuse) throw std::runtime_error(*refuse);
    auto app = std::make_unique<App>();
    app->code = exit_code;
    return app;
  }
  std::vector<std::string> opened;
  std::optional<std::string> refuse;
  std::optional<int> exit_code;
};

// Without a platform override the launch is refused as unsupported, and a blank name is refused
// after trimming. On Windows the trimmed name goes to the shell and the tool sleeps 1200 ms. A
// nonzero exit code becomes an error, and an exception's text is returned as is. On macOS the tool
// runs open -a through the runner, and on failure it returns stderr without its final newline.
TEST_F(GuiToolsTest, OpenAppPerPlatform) {
  start();
  EXPECT_EQ(call("gui_open_app", {{"name", "gedit"}}),
            (Json{{"success", false}, {"error", "plataforma no soportada"}}));
  EXPECT_EQ(call("gui_open_app", {{"name", "   "}})["error"], "name vacio");

  {
    ScopedPlatformForTesting win(Os::Windows);
    RecordingShell shell;
    gui::ScopedShellOpenForTesting scope(shell);
    EXPECT_EQ(call("gui_open_app", {{"name", "  notepad  "}}),
              (Json{{"success", true}, {"launched", "notepad"}}));
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"notepad"}));
    EXPECT_EQ(clock.sleeps().back(), milliseconds(1200));
    shell.exit_code = 0;  // a launcher that finished well
    EXPECT_EQ(call("gui_open_app", {{"name", "calc"}})["success"], true);
    shell.exit_code = 2;
    EXPECT_EQ(call("gui_open_app", {{"name", "calc"}}),
              (Json{{"success", false}, {"error", "calc termino con el codigo 2"}}));
    shell.refuse = "El sistema no encuentra el archivo especificado.";
    EXPECT_EQ(call("gui_open_app", {{"name", "nada"}})["error"],
              "El sistema no encuentra el archivo especificado.");
  }
  {
    ScopedPlatformForTesting mac(Os::MacOS);
    ScopedFakeRunner runner;
    runner.fake.on("Mail", {0, "", ""});
    runner.fake.on("Nada", {1, "", "Unable to find application named 'Nada'\n"});
    EXPECT_EQ(call("gui_open_app", {{"name", "Mail"}}),
              (Json{{"success", true}, {"launched", "Mail"}}));
    EXPECT_EQ(runner.fake.calls().front().argv, (std::vector<std::string>{"open", "-a", "Mail"}));
    EXPECT_EQ(call("gui_open_app", {{"name", "Nada"}}),
              (Json{{"success", false}, {"error", "Unable to find application named 'Nada'"}}));
  }
}

// ---- password ----------------------------------------------------------------------------

TEST_F(GuiToolsTest, PasswordFlow) {
  // With no prompt set, the tool reports the dialog as unavailable. After that, an empty optional
  // counts as a cancel and an empty string is refused. Both still ask the prompt with the field
  // description.
  start();
  EXPECT_EQ(call("gui_request_password", {{"field_description", "wifi"}})["error"],
            "Dialogo de password no disponible");
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  gui::set_password_prompt([&](const std::string& field) {
    asked.push_back(field);
    return answer;
  });
  EXPECT_EQ(call("gui_request_password", {{"field_description", "wifi"}})["error"],
            "Usuario cancelo introduccion de password");
  answer = "";
  EXPECT_EQ(call("gui_request_password", {{"field_description", "wifi"}})["error"],
            "Password vacia");
  answer = "sécret0";
  size_t before = clock.sleeps().size();
  Json ok = call("gui_request_password", {{"field_description", "wifi"}});
  EXPECT_EQ(ok, (Json{{"success", true},
                      {"chars_typed", 7},
                      {"note", "password introducida sin exponerla al LLM"}}));
  // Three asks: the call made before a prompt existed asked nobody.
  EXPECT_EQ(asked, (std::vector<std::string>(3, "wifi")));
  // "sécret0" is seven characters, so there are seven text calls, é second. The first sleep after
  // typing begins is the 40 ms gap between characters.
  Calls typed = input.calls();
  ASSERT_EQ(typed.size(), 7u);
  EXPECT_EQ(typed[1], "text é");
  EXPECT_EQ(clock.sleeps().at(before), milliseconds(40));
  // Nothing the session wrote holds it.
  for (const auto& f : std::filesystem::directory_iterator(log_dir())) {
    EXPECT_EQ(read_bytes(f.path()).find("sécret0"), std::string::npos) << f.path();
  }
}

// ---- load ------------------------------------------------------------------------------

TEST_F(GuiToolsTest, LoadFailsWithTheDeviceErrorAndSetsThePause) {
  // Loading on Linux yields every declared tool in declared order. It also sets the input pause to
  // 0.15 s, which is zeroed just before to show that load sets it. When the input device cannot
  // open, load throws with the device's own message.
  EXPECT_EQ(group.name, "gui");
  EXPECT_TRUE(group.desktop);
  std::vector<std::string> declared;
  for (const auto& d : group.declared) declared.push_back(d.name);
  std::vector<std::string> loaded;
  platform::set_input_pause(0);
  for (const auto& r : group.load(Os::Linux)) loaded.push_back(r.name);
  EXPECT_EQ(declared, loaded);
  EXPECT_EQ(platform::input_pause(), 0.15);
  EXPECT_TRUE(group.declared.front().requires_confirmation);

  input.fail_open("no hay pantalla (DISPLAY vacio)");
  try {
    group.load(Os::Linux);
    FAIL() << "loaded without an input device";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no hay pantalla (DISPLAY vacio)");
  }
}

}  // namespace
}  // namespace tavro_agent::testing
