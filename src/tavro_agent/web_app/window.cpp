#include "tavro_agent/web_app/window.h"

#include <QApplication>
#include <QObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/config.h"
#include "tavro_agent/version.h"
#include "tavro_agent/web_app/api.h"
#include "tavro_agent/web_app/window_qt.h"

namespace tavro_agent::web_app {

int run_window(int argc, char** argv) {
  base::init_logging(APP_DIR() / "agent.log");
  auto log = base::logger("web");

  // Qt keeps a reference to the argument count for the life of the application.
  static int qt_argc = argc;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(qt_argc, argv);
  // The console window may stay open; only the main window ends the loop.
  QApplication::setQuitOnLastWindowClosed(false);

  // Neither is ever destroyed: the process ends with them (see the header).
  auto* api = new Api();
  const QString title = QString::fromUtf8("RadadUV v") + QString::fromUtf8(kVersion);
  auto* window = new QtWindow(*api, config().app_root / "web" / "index.html", title);
  QObject::connect(window->view(), &MainView::closed, &app, &QCoreApplication::quit);

  api->attach(window);
  api->start_loop();
  // The tray icon joins here once it exists (it is given to the controller with set_tray).
  window->view()->show();

  int rc = app.exec();
  window->shut();
  log->info("window closed");
  log->flush();
  std::fflush(nullptr);
  (void)rc;
  std::_Exit(0);
}

}  // namespace tavro_agent::web_app
