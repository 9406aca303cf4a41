// The program `radaduv`. Without a role switch it is the desktop agent with its window.

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/desktop_startup.h"
#include "tavro_agent/ui/update_prompt.h"
#include "tavro_agent/web_app/window.h"

int main(int argc, char** argv) {
  using namespace tavro_agent;
  // Only the first argument can name a role; the desktop agent is the only role so far, so
  // every first argument (none, unknown, or anything later) starts the window.
  base::init_logging(APP_DIR() / "agent.log");
  platform::prepare_desktop_process(base::current_os(), platform::native_desktop_startup_calls());
  if (ui::run_update_prompt(argc, argv)) {
    // The external updater waits for this process to end: nothing else runs, not even the
    // exit hooks, but every line already logged reaches its file.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return web_app::run_window(argc, argv);
}
