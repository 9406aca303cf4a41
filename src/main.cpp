// The program `radaduv`. Without a role switch it is the desktop agent with its window.

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/desktop_startup.h"
#include "tavro_agent/web_app/window.h"

int main(int argc, char** argv) {
  using namespace tavro_agent;
  // Only the first argument can name a role; the desktop agent is the only role so far, so
  // every first argument (none, unknown, or anything later) starts the window.
  platform::prepare_desktop_process(base::current_os(), platform::native_desktop_startup_calls());
  return web_app::run_window(argc, argv);
}
