#include "tavro_agent/web_app/window.h"

#include <QApplication>
#include <QObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/config.h"
#include "tavro_agent/version.h"
#include "tavro_agent/web_app/api.h"
#include "tavro_agent/web_app/display_check.h"
#include "tavro_agent/web_app/window_qt.h"

namespace tavro_agent::web_app {
namespace {

std::string env(const char* name) { return qEnvironmentVariable(name).toStdString(); }

}  // namespace

int run_window(int argc, char** argv) {
  base::init_logging(APP_DIR() / "agent.log");
  auto log = base::logger("web");

#if defined(__linux__) || defined(__FreeBSD__)
  // Qt ends the process with an abort when it cannot reach a display: say what is missing.
  const DisplayCheck display =
      check_display(std::vector<std::string>(argv, argv + argc), env, native_display_probe());
  if (!display.problem.empty()) {
    log->error("{}", display.problem);
    log->flush();
    std::fprintf(stderr, "radaduv: %s\n", display.problem.c_str());
    return 1;
  }
#endif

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
