// The window module: the desktop window and the start-up update prompt, the program's only
// users of Qt, behind plain C entries that the desktop role loads at run time.

#include <cstdio>
#include <exception>
#include <mutex>
#include <type_traits>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/config.h"
#include "tavro_agent/desktop_role.h"
#include "tavro_agent/ui/update_prompt.h"
#include "tavro_agent/version.h"
#include "tavro_agent/web_app/window.h"

#if defined(_WIN32)
#define RADADUV_WINDOW_EXPORT __declspec(dllexport)
#else
#define RADADUV_WINDOW_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// The module carries its own copy of the agent's code, logging included: its lines go to the
// program's log file too.
void open_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      tavro_agent::base::init_logging(tavro_agent::APP_DIR() / "agent.log");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "radaduv: %s\n", tavro_agent::base::describe_exception(e).c_str());
    }
  });
}

}  // namespace

extern "C" {

RADADUV_WINDOW_EXPORT const char* radaduv_window_version() { return tavro_agent::kVersion; }

RADADUV_WINDOW_EXPORT int radaduv_run_update_prompt(int argc, char** argv) {
  open_log();
  try {
    return tavro_agent::ui::run_update_prompt(argc, argv) ? 1 : 0;
  } catch (...) {
    // The update waits for the next start; the window opens all the same.
    tavro_agent::base::logger("updater")->error("update prompt failed: {}",
                                                tavro_agent::base::describe_current_exception());
    return 0;
  }
}

RADADUV_WINDOW_EXPORT int radaduv_run_window(int argc, char** argv) {
  open_log();
  try {
    return tavro_agent::web_app::run_window(argc, argv);
  } catch (...) {
    const std::string what = tavro_agent::base::describe_current_exception();
    tavro_agent::base::logger("web")->error("window failed: {}", what);
    std::fprintf(stderr, "radaduv: %s\n", what.c_str());
    return 1;
  }
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&radaduv_window_version), tavro_agent::WindowVersionFn>);
static_assert(std::is_same_v<decltype(&radaduv_run_update_prompt), tavro_agent::UpdatePromptFn>);
static_assert(std::is_same_v<decltype(&radaduv_run_window), tavro_agent::RunWindowFn>);
