// The numbered marks and the element tools over AT-SPI2 against the Qt test application: the
// real client, the X server's capture and input, as a user's agent runs them on Linux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/a11y/a11y_session.h"
#include "support/xvfb.h"
#include "tavro_agent/image/image.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/ui_automation.h"
#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/tools/ui_auto.h"

namespace tavro_agent::tools::ui_auto {
namespace {

namespace support = tavro_agent::testing;
using base::Json;
using namespace std::chrono_literals;

// libatspi keeps its connection for the life of the process: one desktop for all the tests,
// made by the first and taken down after the last (the X server would outlive the process).
struct Desktop {
  support::Xvfb x;
  support::A11ySession a11y;
};
std::unique_ptr<Desktop> g_desktop;
Desktop& desktop() {
  if (!g_desktop) g_desktop = std::make_unique<Desktop>();
  return *g_desktop;
}
class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { g_desktop.reset(); }
};
[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class UiAutoAtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop();
    gui_session::reset_for_testing();
    reinstall_session_listener_for_testing();
    platform::set_input_pause(0);
    platform::set_corner_abort(false);
    for (auto& r : ui_auto_group().load(base::Os::Linux)) rows_[r.name] = r.runner;
    session_ = gui_session::start("prueba", 100);
    // The first use switches the desktop's accessibility on; Qt reads it when it starts.
    call("ui_get_active_window");
  }
  void TearDown() override {
    probe_.reset();
    gui_session::end();
  }

  Json call(const std::string& tool, const Json& args = Json::object()) {
    return rows_.at(tool)(args);
  }
  support::UiProbe& start_probe(std::vector<std::string> args) {
    probe_ = std::make_unique<support::UiProbe>(UI_PROBE, std::move(args));
    return *probe_;
  }
  // The window's tree reaches the client a little after the window is shown.
  Json annotate(const std::string& app, size_t at_least) {
    Json r;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      r = call("ui_annotate_screen", {{"app", app}});
      if (r["success"] == true && r["elements"].size() >= at_least) break;
    }
    return r;
  }
  // The line edit's text once it reads `want`, else the last text it reported.
  static std::string text_reaching(support::UiProbe& app, const std::string& want) {
    std::string last = "<nada>";
    while (auto l = app.until("text ", 5s)) {
      last = l->substr(5);
      if (last == want) break;
    }
    return last;
  }
  static int id_of(const Json& r, const std::string& name) {
    for (const auto& e : r["elements"]) {
      if (e["name"] == name) return e["id"].get<int>();
    }
    return 0;
  }

  std::map<std::string, base::ToolRunner> rows_;
  gui_session::SessionPtr session_;
  std::unique_ptr<support::UiProbe> probe_;
};

platform::Image decoded(const Json& r) {
  const std::string b64 = r.at("_image").get<std::string>();
  std::string bytes(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  bytes.resize(static_cast<size_t>(n) - std::count(b64.end() - 2, b64.end(), '='));
  return image::decode_png(bytes);
}

TEST_F(UiAutoAtspiTest, MarksOfTheWindowAndActingOnThemById) {
  auto& app = start_probe({"--geometry", "480x360+300+200"});
  Json r = annotate("Prueba", 4);
  ASSERT_EQ(r["success"], true) << r.dump();
  const int aceptar = id_of(r, "Aceptar");
  const int texto = id_of(r, "Texto");
  ASSERT_GT(aceptar, 0) << r["elements"].dump();
  ASSERT_GT(texto, 0) << r["elements"].dump();
  EXPECT_GT(id_of(r, "Recordar"), 0);
  // Disabled and zero-size controls get no mark.
  EXPECT_EQ(id_of(r, "Deshabilitado"), 0);
  EXPECT_EQ(id_of(r, "Cero"), 0);

  // The box of Aceptar is drawn where the application put the button.
  platform::Image img = decoded(r);
  ASSERT_EQ(img.width, 1920);
  const support::ScreenRect& b = app.widget("aceptar");
  const uint8_t* p = img.data.data() + b.y * img.stride + (b.x + b.width / 2) * 3;
  std::array<const char*, 6> palette{"ff3b30", "34c759", "007aff", "ff9500", "af52de", "5ac8fa"};
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", p[0], p[1], p[2]);
  EXPECT_STREQ(hex, palette[static_cast<size_t>(aceptar - 1) % 6]);
  ASSERT_TRUE(session_->last_capture());
  EXPECT_EQ(session_->last_capture()->image_w, 1920);

  EXPECT_EQ(call("ui_click_by_id", {{"element_id", aceptar}})["success"], true);
  EXPECT_EQ(app.until("clicked"), "clicked Aceptar");
  // Plain text: whether every character of any script arrives is the input facility's to show.
  Json typed = call("ui_type_by_id", {{"element_id", texto}, {"text", "hola mundo"}});
  EXPECT_EQ(typed, (Json{{"success", true}, {"id", texto}, {"typed", 10}}));
  EXPECT_EQ(text_reaching(app, "hola mundo"), "hola mundo");

  // The window closed: its ids answer the interface's error, with the id.
  app.send("close");
  Json stale;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    stale = call("ui_click_by_id", {{"element_id", aceptar}});
    if (stale["success"] == false) break;
  }
  EXPECT_EQ(stale["success"], false);
  EXPECT_EQ(stale["id"], aceptar);
  EXPECT_FALSE(stale["error"].get<std::string>().empty());
}

TEST_F(UiAutoAtspiTest, AHundredAndFiftyButtonsGiveIdsOneTo120) {
  start_probe({"--buttons", "150", "--geometry", "1800x1000+0+0"});
  Json r = annotate("Prueba", 120);
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(session_->annotation()->size(), 120u);
  EXPECT_EQ(session_->annotation()->begin()->first, 1);
  EXPECT_EQ(session_->annotation()->rbegin()->first, 120);
  EXPECT_EQ(session_->annotation()->at(1).name, "Boton 1");
  EXPECT_EQ(session_->annotation()->at(120).name, "Boton 120");
}

TEST_F(UiAutoAtspiTest, ElementToolsFindClickTypeAndTree) {
  auto& app = start_probe({"--geometry", "480x360+100+100"});
  Json found;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    found = call("ui_find_element", {{"role", "Button"}, {"name", "Cancelar"}, {"app", "Prueba"}});
    if (found["success"] == true) break;
  }
  ASSERT_EQ(found["success"], true) << found.dump();
  EXPECT_EQ(found["role"], "ButtonControl");
  const support::ScreenRect& c = app.widget("cancelar");
  EXPECT_EQ(found["rect"], (Json{c.x, c.y, c.x + c.width, c.y + c.height}));

  EXPECT_EQ(call("ui_click_element", {{"name", "Cancelar"}, {"app", "Prueba"}})["success"], true);
  EXPECT_EQ(app.until("clicked"), "clicked Cancelar");
  EXPECT_EQ(call("ui_type_in_element", {{"text", "hola"}, {"app", "Prueba"}})["success"], true);
  EXPECT_EQ(text_reaching(app, "hola"), "hola");

  EXPECT_EQ(call("ui_focus_window", {{"name", "prueba"}}),
            (Json{{"success", true}, {"title", "Prueba"}}));
  Json active = call("ui_get_active_window");
  EXPECT_EQ(active["title"], "Prueba");
  EXPECT_EQ(active["role"], "WindowControl");

  Json tree = call("ui_get_tree", {{"app", "Prueba"}});
  ASSERT_EQ(tree["success"], true);
  EXPECT_EQ(tree["elements"][0]["name"], "Prueba");
  EXPECT_GT(tree["count"].get<int>(), 5);
}

}  // namespace
}  // namespace tavro_agent::tools::ui_auto
