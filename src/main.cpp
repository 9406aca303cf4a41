// The program `radaduv`. Its first argument alone picks the role: one of the seven switches
// runs the headless agent, the supervisor or a service operation; anything else, or nothing,
// is the desktop agent with its window. The program itself never loads the window's
// libraries: the desktop role loads them from the module beside the executable.

#include <iostream>

#include "tavro_agent/config.h"
#include "tavro_agent/desktop_role.h"
#include "tavro_agent/headless.h"
#include "tavro_agent/roles.h"
#include "tavro_agent/service.h"
#include "tavro_agent/service_supervisor.h"

namespace {

int desktop(int argc, char** argv) {
  using namespace tavro_agent;
  const DesktopPaths paths{APP_DIR() / "agent.log", config().app_root / window_module_file_name()};
#ifdef TAVRO_WINDOW_MODULE
  return run_desktop(argc, argv, paths, std::cerr);
#else
  (void)argc;
  (void)argv;
  return run_desktop_unavailable(paths, std::cerr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro_agent;
  Roles roles;
  roles.init_host_logging = init_service_logging;
  roles.headless = run_headless;
  roles.supervise = run_supervisor;
  roles.service_run = [] { return run_service_dispatcher(); };
  roles.service_install = [] { return install_service(); };
  roles.service_remove = [] { return remove_service(); };
  roles.service_start = [] { return start_service(); };
  roles.service_stop = [] { return stop_service(); };
  roles.desktop = desktop;
  return run_role(argc, argv, roles, std::cerr);
}
