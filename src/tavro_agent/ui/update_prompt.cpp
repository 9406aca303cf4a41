#include "tavro_agent/ui/update_prompt.h"

#include <QApplication>
#include <QCoreApplication>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/ui/update_dialog.h"
#include "tavro_agent/updater.h"
#include "tavro_agent/web_app/display_check.h"

namespace tavro_agent::ui {
namespace {

UpdateStepDeps deps_from(std::shared_ptr<updater::Updater> u) {
  UpdateStepDeps deps;
  deps.check = [u](double seconds) { return u->check_for_update(seconds); };
  deps.apply = [u](const updater::UpdateInfo& info, const net::ProgressFn& progress) {
    return u->apply_update(info, progress);
  };
  deps.log_path = [u] { return u->updater_log_path(); };
  return deps;
}

/// Qt aborts the process when it cannot reach a display; the window reports that itself, so
/// here the update is only left for the next start.
bool display_usable(int argc, char** argv) {
#if defined(__linux__) || defined(__FreeBSD__)
  const web_app::DisplayCheck display = web_app::check_display(
      std::vector<std::string>(argv, argv + argc),
      [](const char* name) { return qEnvironmentVariable(name).toStdString(); },
      web_app::native_display_probe());
  if (!display.problem.empty()) {
    base::logger("updater")->warn("update not shown: {}", display.problem);
    return false;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return true;
}

}  // namespace

bool run_update_prompt(int argc, char** argv) {
  const UpdateStepDeps deps = deps_from(std::make_shared<updater::Updater>());
  // Checked before any Qt application exists: with nothing offered, Qt is not started twice.
  std::optional<updater::UpdateInfo> offer;
  try {
    offer = deps.check(4);
  } catch (const std::exception& e) {
    base::logger("updater")->warn("update check failed: {}", base::describe_exception(e));
  }
  if (!offer || !display_usable(argc, argv)) return false;

  // Qt takes its own options out of the arguments it is given: it gets a copy, so the window's
  // application later sees the same command line.
  std::vector<std::string> copies(argv, argv + argc);
  std::vector<char*> args;
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  int qt_argc = argc;

  // The window's WebEngine needs this before the process's first application.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  bool ok = false;
  {
    QApplication app(qt_argc, args.data());
    QApplication::setQuitOnLastWindowClosed(false);
    ok = show_update(deps, *offer);
    QCoreApplication::processEvents();
    QCoreApplication::quit();
  }
  return ok;
}

}  // namespace tavro_agent::ui
