// The scripted assistant's desktop requests: a session opened with the user's consent, the
// action, a step whose arguments come from the previous result, and the session closed.
#include "fixture.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// 1x1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg"
    "==";

using DesktopTurnTest = ChatTurnTest;

// Same helper as in the demo tests: adds "success": true to the given object.
Json ok(Json more = Json::object()) {
  more["success"] = true;
  return more;
}

// run() drives one scripted turn, and the lambda answers each tool call by its name. Any other
// call just succeeds.
TEST_F(DesktopTurnTest, PressesTheButtonNamedOnTheMarkedScreen) {
  std::string text =
      run("pulsa el botón Aceptar en Prueba", [](const Json& c) -> std::optional<Json> {
        // Two buttons are marked. Only the second name contains the requested word, in another
        // case, so the turn must pick element 2.
        if (c["tool_name"] == "ui_annotate_screen")
          return ok({{"_image", kPng},
                     {"_mime", "image/png"},
                     {"element_count", 2},
                     {"elements",
                      {{{"id", 1}, {"role", "Button"}, {"name", "Cancelar"}},
                       {{"id", 2}, {"role", "Button"}, {"name", "ACEPTAR y salir"}}}}});
        if (c["tool_name"] == "ui_click_by_id")
          return ok({{"id", c["args"]["element_id"]}, {"name", "ACEPTAR y salir"}});
        return ok();
      });
  // The session start and end bracket the two screen steps.
  EXPECT_EQ(names(), (std::vector<std::string>{"gui_session_start", "ui_annotate_screen",
                                               "ui_click_by_id", "gui_session_end"}));
  // Opening the session asks for the user's confirmation. Its purpose is written without the
  // accent the user typed.
  EXPECT_EQ(calls[0]["requires_confirm"], true);
  EXPECT_EQ(calls[0]["args"]["purpose"], "Pulsar el boton Aceptar en Prueba");
  // The application name is taken from the words after "en" in the request.
  EXPECT_EQ(calls[1]["args"], Json({{"app", "Prueba"}}));
  // The id comes from the annotation result, not from the user's text.
  EXPECT_EQ(calls[2]["args"], Json({{"element_id", 2}}));
  // The message quotes the name returned by the click, with the matched id.
  EXPECT_NE(text.find("He pulsado \"ACEPTAR y salir\" (elemento 2)"), std::string::npos) << text;

  // The marked screen as the model saw it, and nothing for a result without a picture.
  net::Request r;
  // Index 1 is expected to return the marked screen, the only result with a picture in this turn.
  r.url = server->url() + "/control/image?index=1";
  auto png = net::request(r);
  EXPECT_EQ(png.status, 200);
  // Bytes 1 to 3 of a PNG file signature spell "PNG", so this checks that real image bytes came
  // back rather than the base64 text.
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  // Index 0, an index past the stored pictures, a non-number and no index at all each give 404.
  for (const char* bad : {"?index=0", "?index=9", "?index=x", ""}) {
    r.url = server->url() + "/control/image" + bad;
    EXPECT_EQ(net::request(r).status, 404) << bad;
  }
}

TEST_F(DesktopTurnTest, WithoutTheButtonItSaysSoAndStillClosesTheSession) {
  std::string text =
      run("pulsa el boton Guardar en Prueba", [](const Json& c) -> std::optional<Json> {
        if (c["tool_name"] == "ui_annotate_screen")
          return ok({{"element_count", 1}, {"elements", {{{"id", 1}, {"name", "Cancelar"}}}}});
        return ok();
      });
  EXPECT_EQ(names(), (std::vector<std::string>{"gui_session_start", "ui_annotate_screen",
                                               "gui_session_end"}));
  // The requested name is quoted back even though no element had it.
  EXPECT_NE(text.find("No he encontrado ningun elemento llamado \"Guardar\""), std::string::npos)
      << text;
}

TEST_F(DesktopTurnTest, AFailedOrDeclinedStepStopsTheChain) {
  // The marks failed: no click, the session is closed.
  run("pulsa el boton Aceptar en Prueba", [](const Json& c) -> std::optional<Json> {
    if (c["tool_name"] == "ui_annotate_screen")
      return Json{{"success", false}, {"error", "No se detectaron elementos interactivos."}};
    return ok();
  });
  EXPECT_EQ(names(), (std::vector<std::string>{"gui_session_start", "ui_annotate_screen",
                                               "gui_session_end"}));
  // The session was declined: nothing else runs, nothing to close.
  calls.clear();
  // Returning nullopt makes run() post "user_declined" for the session start. No other tool runs,
  // and nothing is closed because nothing opened.
  std::string text = run("haz una captura de pantalla", [](const Json&) { return std::nullopt; });
  EXPECT_EQ(names(), (std::vector<std::string>{"gui_session_start"}));
  EXPECT_NE(text.find("cancelada"), std::string::npos) << text;
}

TEST_F(DesktopTurnTest, SpeakingOfAScreenshotIsNotAskingForOne) {
  // Mentioning an attached capture must not trigger any desktop tool.
  std::string text = run("mira la captura que te adjunto", [](const Json&) { return ok(); });
  // On failure, the message shows how many calls were made.
  EXPECT_TRUE(calls.empty()) << names().size();
  EXPECT_FALSE(text.empty());
}

TEST_F(DesktopTurnTest, ScreenshotIsSummarisedWithItsSize) {
  std::string text =
      run("Haz una captura de pantalla, por favor", [](const Json& c) -> std::optional<Json> {
        // image_size [1280, 1024] is expected to appear as "1280x1024" in the summary.
        if (c["tool_name"] == "gui_screenshot")
          return ok({{"_image", kPng}, {"_mime", "image/png"}, {"image_size", {1280, 1024}}});
        return ok();
      });
  EXPECT_EQ(names(),
            (std::vector<std::string>{"gui_session_start", "gui_screenshot", "gui_session_end"}));
  EXPECT_NE(text.find("captura de pantalla de 1280x1024 pixeles"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro_agent::testing
