#include "tavro_agent/web_app/window.h"

#include <QApplication>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QWebEngineProfile>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tavro_agent/base/exit_hooks.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tray.h"
#include "tavro_agent/version.h"
#include "tavro_agent/web_app/api.h"
#include "tavro_agent/web_app/display_check.h"
#include "tavro_agent/web_app/remote_starter.h"
#include "tavro_agent/web_app/window_qt.h"

namespace tavro_agent::web_app {
namespace {

std::string env(const char* name) { return qEnvironmentVariable(name).toStdString(); }

void set_default_env(const char* name, const char* value) {
  if (qEnvironmentVariableIsEmpty(name)) qputenv(name, value);
}

/// Without a GPU the window draws in software anyway: then the GL stack (Mesa's software
/// rasterizer and LLVM, tens of megabytes per process) is never loaded and Chromium starts no
/// GPU process. Each setting the user has made stays as it is.
void draw_without_gl() {
  set_default_env("QT_QUICK_BACKEND", "software");
  set_default_env("QT_XCB_GL_INTEGRATION", "none");
}

/// Chromium switches that keep the window small: no renderer started ahead of need, no GPU
/// work where nothing is drawn by a GPU, nothing fetched behind the user's back. The user's
/// own switches come last, so that theirs win.
void set_chromium_flags(bool software) {
  std::string flags =
      "--disable-background-networking --disable-features=SpareRendererForSitePerProcess";
  if (software) flags += " --disable-gpu --disable-gpu-compositing";
  const std::string user = env("QTWEBENGINE_CHROMIUM_FLAGS");
  // The zygote exists to fork renderers before they enter the sandbox; without the sandbox it
  // only holds memory.
  if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX") ||
      user.find("--no-sandbox") != std::string::npos) {
    flags += " --no-zygote";
  }
  if (!user.empty()) flags += " " + user;
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
}

/// The tray icon over the controller and the main window; the agent carries on without one
/// when anything of it fails.
void start_tray(Api& api, QtWindow& window) {
  try {
    TrayActions actions;
    actions.on_show = [&window] { window.show(); };  // also restores a minimized window
    actions.on_quit = [&window] { window.close(); };
    actions.on_toggle_unattended = [&api](bool on) { api.set_unattended(on); };
    actions.unattended_initial = api.identity().unattended_enabled;
    auto tray = std::make_shared<TrayManager>(std::move(actions));
    tray->start();
    api.set_tray(tray);
  } catch (const std::exception& e) {
    base::logger("tray")->warn("no se pudo iniciar la bandeja: {}", e.what());
  }
}

}  // namespace

int run_window(int argc, char** argv) {
  auto log = base::logger("web");

  bool software_gl = false;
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
  software_gl = display.software_gl;
#endif
  if (software_gl) draw_without_gl();
  set_chromium_flags(software_gl);

  // Qt keeps a reference to the argument count for the life of the application.
  static int qt_argc = argc;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(qt_argc, argv);
  // The console window may stay open; only the main window ends the loop.
  QApplication::setQuitOnLastWindowClosed(false);

  // The default profile keeps nothing on disk; its memory cache gets a bound too.
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setHttpCacheMaximumSize(8 * 1024 * 1024);

  // Neither is ever destroyed: the process ends with them (see the header).
  ApiDeps deps;
  deps.remote = std::make_shared<PresenceRemoteStarter>();
  auto* api = new Api(std::move(deps));
  const QString title = QString::fromUtf8("RadadUV v") + QString::fromUtf8(kVersion);
  auto* window = new QtWindow(*api, config().app_root / "web" / "index.html", title);
  QObject::connect(window->view(), &MainView::closed, &app, &QCoreApplication::quit);

  api->attach(window);
  api->start_loop();
  start_tray(*api, *window);
  window->view()->show();

  int rc = app.exec();
  window->shut();
  log->info("window closed");
  // std::_Exit skips atexit: the hooks (the browser's process tree) run here.
  base::run_exit_hooks();
  log->flush();
  std::fflush(nullptr);
  (void)rc;
  std::_Exit(0);
}

}  // namespace tavro_agent::web_app
