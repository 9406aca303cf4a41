#pragma once
/// What the controller needs from the desktop window. The Qt window implements it; tests use
/// a recorder. Every operation may be called from any thread (the controller's loop, a turn,
/// the console thread, the presence channel): the implementation hands the work to the GUI
/// thread itself.

#include <filesystem>
#include <string>
#include <vector>

namespace tavro_agent::web_app {

class Window {
 public:
  virtual ~Window() = default;

  /// Evaluates `script` in the page. Scripts given before the page has finished loading are
  /// kept and run once it has, all in the order given. Throws (any std::exception) when the
  /// script cannot be handed to the page; the caller logs and drops it.
  virtual void evaluate_js(const std::string& script) = 0;

  /// Shows the main window and restores it from the minimized state.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  /// Closes the main window, which ends the user-interface loop.
  virtual void close() = 0;

  /// The system's open-file dialog for the main window: several files, no type filter.
  /// Blocks the caller until the user has chosen; empty when cancelled. Throws when the
  /// dialog cannot be shown.
  virtual std::vector<std::filesystem::path> open_file_dialog() = 0;

  /// Opens a second web-view window on `url` (resizable; maximized when asked) that lives on
  /// its own until the user closes it. False when it cannot be opened.
  virtual bool open_window(const std::string& title, const std::string& url, int width,
                           int height, bool maximized) = 0;

  /// Opens `url` in the system's default web browser. False on failure.
  virtual bool open_in_browser(const std::string& url) = 0;
};

}  // namespace tavro_agent::web_app
