#pragma once
/// The program's roles. Only the first argument can name one, and only by an exact match of
/// one of the seven switches; any other first argument, or none, starts the desktop agent.
/// The switch is examined before anything else of the start-up runs.

#include <functional>
#include <iosfwd>
#include <string_view>

namespace tavro_agent {

/// What each role runs: the program fills in the real entries, tests their fakes.
struct Roles {
  /// Called before a host role (the headless agent, the supervisor, the service's host) runs,
  /// so that its log lines go to the host's log file.
  std::function<void()> init_host_logging;
  std::function<int()> headless;         ///< "--headless"
  std::function<int()> supervise;        ///< "--supervise"
  std::function<int()> service_run;      ///< "--service-run"
  std::function<int()> service_install;  ///< "--service-install"
  std::function<int()> service_remove;   ///< "--service-remove"
  std::function<int()> service_start;    ///< "--service-start"
  std::function<int()> service_stop;     ///< "--service-stop"
  /// Any other first argument, or none: the desktop agent with the whole argument list.
  std::function<int(int argc, char** argv)> desktop;
};

/// True when `arg` is one of the seven switches, exactly.
bool is_role_switch(std::string_view arg);

/// Runs the role that argv[1] names and returns its exit code. A role that throws ends with
/// the error's text on `err` and 1 (a host role also logs it); a role that this build lacks
/// says so on `err` and gives 1.
int run_role(int argc, char** argv, const Roles& roles, std::ostream& err);

}  // namespace tavro_agent
