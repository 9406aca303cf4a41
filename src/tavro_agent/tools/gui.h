#pragma once
/// The screen and input tools (`gui_*`): the session's start and end with the pointer probe,
/// screenshots, pointer and keyboard actions mapped from image space, and each session's
/// action log.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavro_agent/platform/input.h"
#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools::gui {

/// The group's rows. Loading throws (the fallback's reason) when there is no display or no
/// input synthesis here.
ToolGroup gui_group();

/// The check behind loading a desktop group: opens the input device and the screen once and
/// throws their error (no display, no input synthesis) when either cannot be opened.
void require_desktop();

/// Image point → screen point through the current session's last capture (unchanged without
/// one).
platform::Point image_to_screen(int x, int y);

/// Asks the user for a password for the described field: the text, "" or none (cancelled).
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& field)>;
void set_password_prompt(PasswordPrompt prompt);

/// Types `text` where the focus is, the platform's way (Unicode typing on Windows, the input
/// facility elsewhere), `interval` seconds per character. Between characters it checks the
/// admitting session's stop flag and throws StoppedError "Sesion detenida por el usuario.".
void type_for_session(const gui_session::GuiSession& session, const std::string& text,
                      double interval);

class StoppedError : public std::runtime_error {
 public:
  StoppedError();
};

/// The clock every desktop tool waits on (the accessibility tools' polls and budget too).
base::Clock& desktop_clock();

/// While alive, the desktop tools' waits, polls, the input pause and gradual moves run on
/// `clock` (tests).
class ScopedClockForTesting {
 public:
  explicit ScopedClockForTesting(base::Clock& clock);
  ~ScopedClockForTesting();
  ScopedClockForTesting(const ScopedClockForTesting&) = delete;
  ScopedClockForTesting& operator=(const ScopedClockForTesting&) = delete;

 private:
  base::Clock* previous_;
};

}  // namespace tavro_agent::tools::gui
