#pragma once
/// The input-synthesis facility. `InputDevice` is the native part (XTest and libxdo,
/// SendInput, CGEvent) and has no policy; `InputActions` is what the GUI tools and the remote
/// streamer call: key names, button names, chords that always release what they pressed, the
/// screen-corner abort before each action and the process-wide pause after it.
/// A device holds its own display connection and serves one thread at a time.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/platform/keys.h"

namespace tavro_agent::platform {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

enum class MouseButton { left, right, middle };

/// An input action that failed; the text is for the user (Spanish where it is ours).
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "left", "right", "middle" (trimmed, lower-cased; empty → left); throws InputError
/// "boton desconocido: {name}".
MouseButton parse_button(std::string_view name);

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  /// The primary monitor's size in the coordinates that move() takes (logical pixels).
  virtual Size screen_size() = 0;
  /// The primary monitor's top-left corner in those coordinates: not the origin where the
  /// system lets the primary sit elsewhere (X11), which moves the corners of the abort.
  virtual Point primary_origin() { return {}; }
  virtual Point pointer() = 0;
  /// Moves the pointer to a point of the virtual desktop.
  virtual void move(Point to) = 0;
  virtual void button(MouseButton b, bool down) = 0;
  /// Vertical wheel steps; positive scrolls up.
  virtual void wheel(int steps) = 0;
  virtual void key(const Key& key, bool down) = 0;
  /// Types UTF-8 text whatever the keyboard layout, `interval` seconds between characters.
  virtual void type_text(std::string_view text, double interval) = 0;
};

/// Opens this system's device (a new display connection); throws InputError when input
/// cannot be synthesised here.
std::unique_ptr<InputDevice> open_input_device();

/// While alive, open_input_device() returns what `open` makes instead (tests).
class ScopedInputDeviceForTesting {
 public:
  explicit ScopedInputDeviceForTesting(std::function<std::unique_ptr<InputDevice>()> open);
  ~ScopedInputDeviceForTesting();
  ScopedInputDeviceForTesting(const ScopedInputDeviceForTesting&) = delete;
  ScopedInputDeviceForTesting& operator=(const ScopedInputDeviceForTesting&) = delete;

 private:
  std::function<std::unique_ptr<InputDevice>()> previous_;
};

/// The process-wide pause after every action, in seconds (0.15 unless changed).
double input_pause();
void set_input_pause(double seconds);
/// The process-wide screen-corner abort (on unless switched off): an action started while the
/// pointer rests in a corner of the primary monitor fails with kCornerAbortMessage.
bool corner_abort_enabled();
void set_corner_abort(bool on);
inline constexpr std::string_view kCornerAbortMessage =
    "Accion cancelada: el puntero esta en una esquina de la pantalla (parada de seguridad). "
    "Aparta el puntero de la esquina para continuar.";

class InputActions {
 public:
  /// `clock` times the pause and the gradual moves (a manual clock in tests).
  explicit InputActions(InputDevice& device, base::Clock& clock = base::Clock::steady());

  Size screen_size();
  Point position();
  /// Moves there, at once or in steps over `duration` seconds.
  void move_to(Point to, double duration = 0);
  /// `clicks` press-and-release pairs at `at`, `interval` seconds apart.
  void click(Point at, MouseButton b, int clicks = 1, double interval = 0);
  void press(Point at, MouseButton b);
  void release(Point at, MouseButton b);
  /// Holds `b` from the current position to `to` over `duration`; always releases it.
  void drag_to(Point to, double duration, MouseButton b = MouseButton::left);
  void scroll(int steps);
  /// Press and release one key.
  void press_key(std::string_view name);
  void key_down(std::string_view name);
  void key_up(std::string_view name);
  /// Presses the keys in order and releases them in reverse order, on every path (a failed
  /// press still releases what went down). All names are checked before anything is pressed.
  void chord(const std::vector<std::string>& names);
  void type_text(std::string_view text, double interval = 0);
  /// Types one character at a time, `interval` seconds apart, calling `before_each` before
  /// each one (it may throw to stop the typing); one pause at the end, as for type_text.
  void type_text_each(std::string_view text, double interval,
                      const std::function<void()>& before_each);

 private:
  void before();
  void after();
  InputDevice& device_;
  base::Clock& clock_;
};

}  // namespace tavro_agent::platform
