#pragma once
/// Work that must happen when the process ends (quitting a browser the agent started): hooks
/// run once, newest first, either when run_exit_hooks() is called (a command-line run that
/// ends on its own) or at normal exit.

#include <functional>

namespace tavro_agent::base {

/// Adds a hook; the first one also arranges for run_exit_hooks() at normal exit.
void add_exit_hook(std::function<void()> hook);
/// Runs every hook not run yet, newest first; exceptions are logged and swallowed.
void run_exit_hooks();

}  // namespace tavro_agent::base
