#pragma once
/// The start-up update step, behind a plain C++ entry so that the program's entry does not see
/// Qt.

namespace tavro_agent::ui {

/// Checks for a newer version (4 s limit); when one is offered, shows the progress dialog on
/// a short-lived Qt application of its own while the update is applied on a worker thread.
/// The application is destroyed before this returns. True: the external updater has started
/// and the process must end now, without a window.
bool run_update_prompt(int argc, char** argv);

}  // namespace tavro_agent::ui
