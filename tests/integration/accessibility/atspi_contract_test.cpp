// The element model over AT-SPI2, against the real Qt test application on a private Xvfb,
// D-Bus session and accessibility bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/a11y/a11y_session.h"
#include "support/xvfb.h"
#include "tavro_agent/platform/accessibility_native.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/ui_automation.h"

namespace tavro_agent::platform {
namespace {

namespace support = tavro_agent::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Element = std::shared_ptr<UiElement>;

constexpr const char* kUnavailable = "Accesibilidad no disponible en este escritorio (";

UiRect screen_rect(const support::ScreenRect& r) {
  return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// Pre-order, below `under`, by exact name.
Element find(UiElement& under, const std::string& name) {
  for (auto& kid : under.children()) {
    if (kid->name() == name) return kid;
    if (auto found = find(*kid, name)) return found;
  }
  return nullptr;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (ok()) return true;
  }
  return ok();
}

// The text of the UiAutomationError that `f` throws ("" when it throws none).
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const UiAutomationError& e) {
    return e.what();
  }
  return "";
}

// libatspi keeps one connection per process for good: the tests of a process share one
// desktop (Xvfb, session bus, accessibility bus), and those that change the buses run in a
// child process of their own. Each test has its own client and application.
struct Desktop {
  support::Xvfb x;
  support::A11ySession a11y;
};

Desktop& shared_desktop() {
  static Desktop desktop;  // until the process ends, as libatspi's link to it
  return desktop;
}

class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a11y_ = &shared_desktop().a11y;
    a11y_->set_enabled(false);
    client_ = make_native_ui_automation();
  }
  void TearDown() override {
    probe_.reset();
    client_->session_ended();
  }

  // The application starts after the client's first use, which switches the desktop's
  // accessibility on (Qt looks at it when it starts).
  support::UiProbe& start_probe(std::vector<std::string> args = {}) {
    client_->root();
    probe_ = std::make_unique<support::UiProbe>(UI_PROBE, std::move(args));
    return *probe_;
  }

  Element window_named(const std::string& title) {
    Element found;
    eventually([&] {
      for (auto& w : client_->top_level_windows()) {
        if (w->name() == title) found = w;
      }
      return found != nullptr;
    });
    return found;
  }

  bool window_gone(const std::string& title) {
    return eventually([&] {
      for (auto& w : client_->top_level_windows()) {
        if (w->name() == title) return false;
      }
      return true;
    });
  }

  support::A11ySession* a11y_ = nullptr;
  std::shared_ptr<UiAutomation> client_;
  std::unique_ptr<support::UiProbe> probe_;
};

TEST_F(AtspiTest, TreeSpeaksTheWindowsModelWithScreenRectangles) {
  auto& app = start_probe();
  Element win = window_named("Prueba");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->control_type(), "WindowControl");
  EXPECT_EQ(win->rect(), screen_rect(app.window()));

  struct Case {
    const char* name;
    const char* type;
    const char* object;
    bool enabled;
    bool whole_widget;  // else Qt reports the box and its text, inside the widget
  };
  const Case cases[] = {
      {"Aceptar", "ButtonControl", "aceptar", true, true},
      {"Deshabilitado", "ButtonControl", "deshabilitado", false, true},
      {"Recordar", "CheckBoxControl", "recordar", true, false},
      {"Nombre:", "TextControl", "nombre", true, true},
      {"Texto", "EditControl", "texto", true, true},
      {"Pad", "PaneControl", "pad", true, true},
      {"Cero", "ButtonControl", "cero", true, true},  // zero size: an empty rectangle, not none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Element e = find(*win, c.name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->control_type(), c.type);
    auto r = e->rect();
    ASSERT_TRUE(r);
    UiRect widget = screen_rect(app.widget(c.object));
    if (c.whole_widget) {
      EXPECT_EQ(*r, widget);
    } else {
      EXPECT_TRUE(r->left >= widget.left && r->top >= widget.top && r->right <= widget.right &&
                  r->bottom <= widget.bottom && r->right > r->left && r->bottom > r->top);
    }
    EXPECT_EQ(e->enabled(), c.enabled);
  }
  // Without a class attribute the role's name stands for the class.
  EXPECT_EQ(find(*win, "Aceptar")->class_name(), "push button");

  // Up from a button: its panel, the window, the desktop root (the application folded away).
  Element at = find(*win, "Aceptar");
  Element panel = at->parent();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->control_type(), "PaneControl");
  Element up = panel->parent();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->same_as(*win));
  Element root = up->parent();
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->same_as(*client_->root()));
  EXPECT_EQ(root->control_type(), "PaneControl");
  EXPECT_EQ(root->parent(), nullptr);
  EXPECT_FALSE(root->same_as(*win));

  // A dialog is one more top-level window of the same application.
  app.send("dialog");
  ASSERT_TRUE(app.until("dialog_ready"));
  Element dialog = window_named("Dialogo");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->control_type(), "WindowControl");
  EXPECT_TRUE(find(*dialog, "Cerrar"));
}

TEST_F(AtspiTest, ManyChildrenComeWholeAndInTheirOrder) {
  auto& app = start_probe({"--buttons", "150"});
  Element win = window_named("Prueba");
  ASSERT_TRUE(win);
  auto panels = win->children();
  ASSERT_EQ(panels.size(), 1u);
  auto buttons = panels[0]->children();
  ASSERT_EQ(buttons.size(), 150u);
  for (size_t i = 0; i < buttons.size(); ++i) {
    std::string n = std::to_string(i + 1);
    ASSERT_EQ(buttons[i]->name(), "Boton " + n);
    EXPECT_EQ(buttons[i]->control_type(), "ButtonControl");
    EXPECT_EQ(buttons[i]->rect(), screen_rect(app.widget("boton" + n)));
  }
}

TEST_F(AtspiTest, FindFirstNamedIsExactAndNeverTheRootItself) {
  auto& app = start_probe();
  Element win = window_named("Prueba");
  ASSERT_TRUE(win);
  Element button = client_->find_first_named(*win, "ButtonControl", "Aceptar");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->rect(), screen_rect(app.widget("aceptar")));
  EXPECT_FALSE(client_->find_first_named(*win, "EditControl", "Aceptar"));
  EXPECT_FALSE(client_->find_first_named(*win, std::nullopt, "aceptar"));
  EXPECT_FALSE(client_->find_first_named(*win, std::nullopt, "Acepta"));
  EXPECT_FALSE(client_->find_first_named(*button, std::nullopt, "Aceptar"));
  Element edit = client_->find_first_named(*client_->root(), std::nullopt, "Texto");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->control_type(), "EditControl");
}

TEST_F(AtspiTest, ActivationFocusClickAndTypingReachTheApplication) {
  auto& app = start_probe();
  Element win = window_named("Prueba");
  ASSERT_TRUE(win);
  // No window manager runs: nothing is active until asked.
  EXPECT_EQ(client_->foreground_element(), nullptr);
  win->activate_window();
  EXPECT_TRUE(app.until("active 1"));
  Element fg = client_->foreground_element();
  ASSERT_TRUE(fg);
  EXPECT_TRUE(fg->same_as(*win));

  find(*win, "Cancelar")->set_focus();
  EXPECT_TRUE(app.until("focus cancelar"));

  auto device = open_input_device();
  set_input_pause(0);
  set_corner_abort(false);
  InputActions input(*device);
  find(*win, "Texto")->set_focus();
  EXPECT_TRUE(app.until("focus texto"));
  input.type_text("Añadir ñandú €");
  EXPECT_EQ(app.until("text Añadir ñandú €"), "text Añadir ñandú €");

  auto r = find(*win, "Aceptar")->rect();
  ASSERT_TRUE(r);
  input.click({(r->left + r->right) / 2, (r->top + r->bottom) / 2}, MouseButton::left);
  EXPECT_EQ(app.until("clicked"), "clicked Aceptar");
}

TEST_F(AtspiTest, ElementsOfAClosedWindowOrAnEndedApplicationAreStale) {
  auto& app = start_probe();
  Element win = window_named("Prueba");
  ASSERT_TRUE(win);
  Element button = find(*win, "Aceptar");
  ASSERT_TRUE(button);
  app.send("close");
  ASSERT_TRUE(window_gone("Prueba"));
  EXPECT_THAT(error_of([&] { button->rect(); }), HasSubstr("ya no existe"));
  EXPECT_THAT(error_of([&] { win->children(); }), HasSubstr("ya no existe"));

  support::UiProbe other(UI_PROBE, {"--title", "Otra"});
  Element other_win = window_named("Otra");
  ASSERT_TRUE(other_win);
  Element other_button = find(*other_win, "Aceptar");
  ASSERT_TRUE(other_button);
  other.kill();
  ASSERT_TRUE(window_gone("Otra"));
  for (auto read : std::vector<std::function<void()>>{
           [&] { other_button->name(); }, [&] { other_button->rect(); },
           [&] { other_button->enabled(); }, [&] { other_button->set_focus(); }}) {
    EXPECT_THAT(error_of(read), HasSubstr("ya no existe"));
  }
}

TEST_F(AtspiTest, AHungApplicationIsAFailedReadNotAHungCall) {
  auto& app = start_probe();
  Element win = window_named("Prueba");
  ASSERT_TRUE(win);
  Element button = find(*win, "Aceptar");
  ASSERT_TRUE(button);
  ::kill(app.pid(), SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(error_of([&] { button->name(); }), HasSubstr("no responde"));
  // Its windows are left out rather than waited for, and its elements fail at once.
  for (auto& w : client_->top_level_windows()) EXPECT_NE(w->name(), "Prueba");
  EXPECT_THAT(error_of([&] { button->rect(); }), HasSubstr("no responde"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ::kill(app.pid(), SIGCONT);
}

TEST_F(AtspiTest, TheAccessibilitySwitchIsOnForTheSessionAndRestoredAfter) {
  EXPECT_FALSE(a11y_->enabled());
  client_->root();
  EXPECT_TRUE(a11y_->enabled());
  client_->session_ended();
  EXPECT_FALSE(a11y_->enabled());

  // Switched on by someone else: left on.
  a11y_->set_enabled(true);
  client_->root();
  client_->session_ended();
  EXPECT_TRUE(a11y_->enabled());
}

// Runs `scenario` in a child process of its own (a fresh libatspi); its failures fail this
// test.
void in_child(const std::function<void()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scenario();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AtspiBuses, ALostAccessibilityBusIsReportedOnEveryLaterCall) {
  in_child([] {
    support::Xvfb x;
    support::A11ySession a11y;
    auto client = make_native_ui_automation();
    client->root();
    support::UiProbe app(UI_PROBE, {});
    Element win;
    eventually([&] {
      for (auto& w : client->top_level_windows()) {
        if (w->name() == "Prueba") win = w;
      }
      return win != nullptr;
    });
    ASSERT_TRUE(win);
    a11y.kill_accessibility_bus();
    EXPECT_THAT(error_of([&] { client->top_level_windows(); }), StartsWith(kUnavailable));
    EXPECT_THAT(error_of([&] { client->root(); }), StartsWith(kUnavailable));
    EXPECT_NE(error_of([&] { win->name(); }), "");
    // Another client of the process does not bring the lost link back either.
    EXPECT_THAT(error_of([&] { make_native_ui_automation()->root(); }),
                StartsWith(kUnavailable));
  });
}

// Availability is a matter of each call: a desktop without buses is reported without ending
// the process, and one that comes later is used.
TEST(AtspiBuses, NoSessionBusIsReportedOnEachCallAndALaterDesktopIsUsed) {
  in_child([] {
    support::Xvfb x;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/radaduv-test-bus", 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    auto client = make_native_ui_automation();
    for (auto call : std::vector<std::function<void()>>{
             [&] { client->root(); }, [&] { client->top_level_windows(); },
             [&] { client->foreground_element(); }}) {
      EXPECT_THAT(error_of(call), StartsWith(kUnavailable));
    }
    client->session_ended();

    support::A11ySession a11y;
    client->root();
    support::UiProbe app(UI_PROBE, {});
    EXPECT_TRUE(eventually([&] {
      for (auto& w : client->top_level_windows()) {
        if (w->name() == "Prueba") return true;
      }
      return false;
    }));
  });
}

}  // namespace
}  // namespace tavro_agent::platform
