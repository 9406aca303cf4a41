#pragma once
/// The desktop program's window: the entry that the program calls when it starts as the
/// desktop agent. Plain C++ so that the entry does not see Qt.

namespace tavro_agent::web_app {

/// Logs to "agent.log" in APP_DIR, which the caller has set up first. Creates the controller
/// and the main window with the page "web/index.html" beside the executable, attaches them,
/// starts the controller's loop and runs the user-interface loop on the calling (main) thread.
/// When the main window closes the process ends at once with exit code 0: the controller's
/// threads are never stopped in order, so nothing is torn down behind them. Without a display
/// that Qt can use it writes one line saying what to set (standard error and the log) and
/// returns 1 before Qt starts. Where no GPU is behind the display, the window is drawn without
/// OpenGL.
int run_window(int argc, char** argv);

}  // namespace tavro_agent::web_app
