// The tray icon in a real XEmbed tray host on a private X server: it docks with the badge's
// colour, turns amber with a red dot and one notification when an operator connects, and its
// menu, opened and clicked with real pointer events, shows, keeps the check mark until the
// toggle reports, and quits after the icon has left the tray.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"
#include "tavro_agent/tray.h"
#include "tavro_agent/tray_qt.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using testing::LineChild;
using testing::Xvfb;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

/// One X server, one tray host and one application for the whole binary.
struct Desktop {
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<LineChild> host;
  QApplication* app = nullptr;
  std::string problem;

  Desktop() {
    // Without a D-Bus tray host to answer, Qt docks through XEmbed.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const std::string program = on_path("trayer") ? "trayer" : on_path("tint2") ? "tint2" : "";
    if (program.empty()) {
      problem = "no tray host (trayer or tint2) installed";
      return;
    }
    xvfb = std::make_unique<Xvfb>("1024x768x24");
    std::vector<std::string> args;
    if (program == "trayer") {
      args = {"--edge",  "top", "--align",      "right", "--widthtype", "pixel",
              "--width", "160", "--heighttype", "pixel", "--height",    "32"};
    }
    host = std::make_unique<LineChild>(program, args);
    static int argc = 1;
    static char name[] = "tray_test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

bool spin_until(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spin_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

/// Runs a command (xdotool, import) while the event loop keeps turning.
void run_command(const std::string& command) {
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    rc = std::system(command.c_str());
    done = true;
  });
  spin_until([&] { return done.load(); }, 20000);
  t.join();
  EXPECT_EQ(rc, 0) << command;
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("ARTEFACT_DIR");
  std::filesystem::path folder = dir ? dir : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(folder);
  run_command("import -display " + desktop().xvfb->display() + " -window root '" +
              (folder / (name + ".png")).string() + "'");
}

xcb_connection_t* x() {
  return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

/// Counts the notifications Qt shows for the tray (its balloon window).
struct BalloonCounter : QObject {
  int shown = 0;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType() &&
        std::string(o->metaObject()->className()) == "QBalloonTip") {
      ++shown;
    }
    return false;
  }
};

/// The icon's X window once Qt has made it, else 0.
QWidget* icon_widget() {
  for (QWidget* w : QApplication::allWidgets()) {
    if (std::string(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
  }
  return nullptr;
}

xcb_window_t parent_of(xcb_window_t w) {
  auto* reply = xcb_query_tree_reply(x(), xcb_query_tree(x(), w), nullptr);
  if (!reply) return 0;
  xcb_window_t parent = reply->parent;
  free(reply);
  return parent;
}

std::vector<xcb_window_t> children_of(xcb_window_t w) {
  std::vector<xcb_window_t> out;
  auto* reply = xcb_query_tree_reply(x(), xcb_query_tree(x(), w), nullptr);
  if (!reply) return out;
  xcb_window_t* c = xcb_query_tree_children(reply);
  out.assign(c, c + xcb_query_tree_children_length(reply));
  free(reply);
  return out;
}

xcb_window_t root_window() { return xcb_setup_roots_iterator(xcb_get_setup(x())).data->root; }

/// Pixels of the icon as the X server shows them, sorted into the colours of the icon.
struct Colours {
  int blue = 0, amber = 0, red = 0, white = 0, total = 0;
};

Colours read_icon(xcb_window_t w) {
  Colours c;
  auto* geo = xcb_get_geometry_reply(x(), xcb_get_geometry(x(), w), nullptr);
  if (!geo) return c;
  auto* img = xcb_get_image_reply(
      x(), xcb_get_image(x(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geo->width, geo->height, ~0u),
      nullptr);
  free(geo);
  if (!img) return c;
  const uint8_t* p = xcb_get_image_data(img);
  const int n = xcb_get_image_data_length(img) / 4;  // 24-bit depth in 32-bit pixels, BGRX
  auto near = [](const uint8_t* px, int r, int g, int b) {
    return std::abs(px[2] - r) < 30 && std::abs(px[1] - g) < 30 && std::abs(px[0] - b) < 30;
  };
  for (int i = 0; i < n; ++i, p += 4) {
    ++c.total;
    if (near(p, 37, 99, 235)) ++c.blue;
    if (near(p, 202, 138, 4)) ++c.amber;
    if (near(p, 220, 38, 38)) ++c.red;
    if (near(p, 255, 255, 255)) ++c.white;
  }
  free(img);
  return c;
}

bool normal_look(const Colours& c) {
  return c.blue > c.total / 4 && c.white > 4 && c.amber == 0 && c.red == 0;
}
bool remote_look(const Colours& c) {
  return c.amber > c.total / 5 && c.red > 4 && c.white > 4 && c.blue == 0;
}

/// Calls `f` on another thread and answers whether it returned without the GUI thread turning.
bool returns_at_once(const std::function<void()>& f) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(5s) == std::future_status::ready;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().problem.empty()) GTEST_SKIP() << desktop().problem;
    ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "the tray host never took the tray selection";
    qApp->installEventFilter(&balloons);
  }
  void TearDown() override {
    qApp->removeEventFilter(&balloons);
    tray.reset();
    spin_for(100);
  }

  /// Starts the tray and waits until its window sits in the host and shows the normal badge.
  xcb_window_t start(TrayActions actions) {
    tray = std::make_unique<TrayManager>(std::move(actions));
    tray->start();
    icon = qApp->findChild<QSystemTrayIcon*>(kTrayIconName);
    if (!icon) return 0;
    xcb_window_t win = 0;
    spin_until([&] {
      QWidget* w = icon_widget();
      win = w ? static_cast<xcb_window_t>(w->winId()) : 0;
      return win && parent_of(win) != root_window() && normal_look(read_icon(win));
    });
    return win;
  }

  /// Opens the menu with a right click on the icon's window.
  QMenu* open_menu(xcb_window_t win) {
    run_command("xdotool mousemove --window " + std::to_string(win) + " 8 8 click 3");
    QMenu* menu = icon->contextMenu();
    EXPECT_TRUE(spin_until([&] { return menu->isVisible(); })) << "no menu after a right click";
    return menu;
  }

  void click_item(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
      if (a->text() != text) continue;
      const QPoint at = menu->mapToGlobal(menu->actionGeometry(a).center());
      run_command("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                  " click 1");
      EXPECT_TRUE(spin_until([&] { return !menu->isVisible(); })) << "menu stayed open";
      return;
    }
    ADD_FAILURE() << "no menu item " << text.toStdString();
  }

  BalloonCounter balloons;
  std::unique_ptr<TrayManager> tray;
  QSystemTrayIcon* icon = nullptr;
};

TEST_F(TrayTest, DocksAndShowsAnOperatorsSessionWithOneNotificationPerStart) {
  const xcb_window_t win = start({});
  ASSERT_NE(win, 0u) << "the icon never docked in the tray host with the blue badge";
  EXPECT_EQ(icon->toolTip().toStdString(), "RadadUV Agent");
  screenshot("tray-normal");

  // The presence channel's thread switches it; the call does not wait for the GUI thread.
  ASSERT_TRUE(returns_at_once([&] { tray->set_remote(true); }));
  ASSERT_TRUE(spin_until([&] { return remote_look(read_icon(win)); }))
      << "no amber badge with a red dot";
  EXPECT_EQ(icon->toolTip().toStdString(), "RadadUV — conexión remota activa");
  ASSERT_TRUE(spin_until([&] { return balloons.shown == 1; })) << "no notification";
  screenshot("tray-remote");

  // The same session reported again is not a new start.
  ASSERT_TRUE(returns_at_once([&] { tray->set_remote(true); }));
  spin_for(500);
  EXPECT_EQ(balloons.shown, 1);

  ASSERT_TRUE(returns_at_once([&] { tray->set_remote(false); }));
  ASSERT_TRUE(spin_until([&] { return normal_look(read_icon(win)); })) << "badge not back";
  EXPECT_EQ(icon->toolTip().toStdString(), "RadadUV Agent");
  spin_for(300);
  EXPECT_EQ(balloons.shown, 1) << "a notification when the session ended";

  // Two sessions in quick succession: two notifications.
  tray->set_remote(true);
  tray->set_remote(false);
  tray->set_remote(true);
  EXPECT_TRUE(spin_until([&] { return balloons.shown == 3; })) << balloons.shown;
  EXPECT_TRUE(spin_until([&] { return remote_look(read_icon(win)); }));
}

TEST_F(TrayTest, MenuShowsTogglesWithoutMovingTheMarkAndQuitsAfterTheIconLeft) {
  std::vector<bool> asked;
  int shown = 0;
  int quits = 0;
  bool icon_gone_at_quit = false;
  xcb_window_t win = 0, socket = 0;
  TrayActions actions;
  actions.on_show = [&] { ++shown; };
  actions.on_toggle_unattended = [&](bool on) {
    asked.push_back(on);
    throw std::runtime_error("a failing toggle is ignored");
  };
  actions.on_quit = [&] {
    if (++quits > 1) return;
    // The host's socket for the icon no longer holds the icon's window.
    std::vector<xcb_window_t> left = children_of(socket);
    icon_gone_at_quit = std::find(left.begin(), left.end(), win) == left.end();
  };
  win = start(std::move(actions));
  ASSERT_NE(win, 0u) << "the icon never docked";
  socket = parent_of(win);

  QMenu* menu = open_menu(win);
  ASSERT_TRUE(menu->isVisible());
  std::vector<std::string> items;
  for (QAction* a : menu->actions()) items.push_back(a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"Mostrar RadadUV", "Acceso desatendido (servicio)",
                                             "Salir"}));
  ASSERT_NE(menu->defaultAction(), nullptr);
  EXPECT_EQ(menu->defaultAction()->text().toStdString(), "Mostrar RadadUV");
  QAction* toggle = menu->actions()[1];
  EXPECT_TRUE(toggle->isCheckable());
  EXPECT_FALSE(toggle->isChecked());
  screenshot("tray-menu");

  // Nobody answers the toggle: it was asked for on, and the mark stays off.
  click_item(menu, QString::fromUtf8("Acceso desatendido (servicio)"));
  EXPECT_EQ(asked, std::vector<bool>{true});
  spin_for(200);
  EXPECT_FALSE(toggle->isChecked());

  // The toggle's report moves the mark; the next click asks for the opposite of it.
  ASSERT_TRUE(returns_at_once([&] { tray->set_unattended(true); }));
  ASSERT_TRUE(spin_until([&] { return toggle->isChecked(); }));
  menu = open_menu(win);
  screenshot("tray-menu-checked");
  click_item(menu, QString::fromUtf8("Acceso desatendido (servicio)"));
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  spin_for(200);
  EXPECT_TRUE(toggle->isChecked());

  // A left click on the icon and the menu's first item both show the window.
  run_command("xdotool mousemove --window " + std::to_string(win) + " 8 8 click 1");
  EXPECT_TRUE(spin_until([&] { return shown == 1; })) << "a click on the icon showed nothing";
  click_item(open_menu(win), QString::fromUtf8("Mostrar RadadUV"));
  EXPECT_TRUE(spin_until([&] { return shown == 2; }));

  click_item(open_menu(win), QString::fromUtf8("Salir"));
  ASSERT_TRUE(spin_until([&] { return quits > 0; })) << "Salir did not quit";
  EXPECT_TRUE(icon_gone_at_quit) << "the icon was still in the tray when the window closed";
  screenshot("tray-after-quit");
  // Later reports find no icon and change nothing.
  tray->set_remote(true);
  spin_for(200);
  EXPECT_EQ(balloons.shown, 0);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tavro_agent
