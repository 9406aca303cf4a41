#pragma once
/// The tray icon: shows whether an operator is connected, and a menu to show the window,
/// switch unattended access and quit. Plain C++ header; the icon lives on the GUI thread (the
/// only thread where the toolkit allows it), while set_remote and set_unattended may be called
/// from any thread and never wait for it.

#include <functional>
#include <memory>

#include "tavro_agent/web_app/remote_hooks.h"

namespace tavro_agent {

struct TrayActions {
  std::function<void()> on_show;                      ///< may be empty
  std::function<void()> on_quit;                      ///< may be empty
  std::function<void(bool on)> on_toggle_unattended;  ///< may be empty
  bool unattended_initial = false;
};

class TrayManager : public web_app::TrayControl {
 public:
  /// Draws both images; shows nothing yet. Call on the GUI thread, after the application
  /// object exists.
  explicit TrayManager(TrayActions actions);
  ~TrayManager() override;
  TrayManager(const TrayManager&) = delete;
  TrayManager& operator=(const TrayManager&) = delete;

  /// Shows the icon (GUI thread). Without a tray facility: logs the warning and shows none.
  void start();
  /// Stores the state and posts the change to the GUI thread; returns at once.
  void set_remote(bool active) override;
  void set_unattended(bool enabled) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro_agent
