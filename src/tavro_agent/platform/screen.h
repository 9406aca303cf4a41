#pragma once
/// The screen-capture facility: the physical monitors, primary first, and grabs of one monitor
/// in device pixels. An instance holds its own display connection and serves one thread at a
/// time: each user (a stream run, a GUI tool call) opens its own and closes it when done.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tavro_agent::platform {

/// A rectangle of the virtual desktop (all monitors together), in its pixels.
struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

/// How the bytes of an Image are laid out per pixel.
enum class PixelFormat {
  rgb,   ///< 3 bytes: red, green, blue
  bgrx,  ///< 4 bytes: blue, green, red, unused (what X11, GDI and CoreGraphics hand out)
};

/// Pixels row by row, top first; `stride` bytes per row (at least width × bytes per pixel).
struct Image {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::rgb;
  size_t stride = 0;
  std::vector<uint8_t> data;

  size_t bytes_per_pixel() const { return format == PixelFormat::rgb ? 3 : 4; }
  /// Sizes `data` for width × height in `format` with tight rows, keeping its storage.
  void reset(int w, int h, PixelFormat f);
  /// Same size and the same pixels (padding bytes and the unused byte of bgrx ignored).
  bool same_pixels(const Image& other) const;
};

/// A failed monitor listing or grab: no display, a lost display server, a refused permission.
class ScreenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Screen {
 public:
  virtual ~Screen() = default;
  /// The physical monitors in virtual-desktop pixels, the primary first, then the others in
  /// the system's order. Never the combined area of all monitors. Throws ScreenError.
  virtual std::vector<Rect> monitors() = 0;
  /// Grabs `area` into `into` (its storage is reused between grabs), in device pixels: on a
  /// scaled display the image is larger than the area. Throws ScreenError.
  virtual void grab(const Rect& area, Image& into) = 0;
  /// True only when the system reports that nothing on screen changed since this instance's
  /// last grab, which was of exactly `area`: that grab still shows it and a new one may be
  /// skipped. False whenever that is not known.
  virtual bool unchanged_since_grab(const Rect& area) {
    (void)area;
    return false;
  }
};

/// Opens this system's facility (a new display connection); throws ScreenError when there is
/// no display to capture.
std::unique_ptr<Screen> open_screen();

/// Gives back what the facility keeps for the next screen (on X11 the shared-memory segment of
/// the last grab, 33 MB on a 4K display); the next screen makes a fresh one.
void release_kept_screen_memory();

/// While alive, open_screen() returns what `open` makes instead (tests, benchmarks).
class ScopedScreenForTesting {
 public:
  explicit ScopedScreenForTesting(std::function<std::unique_ptr<Screen>()> open);
  ~ScopedScreenForTesting();
  ScopedScreenForTesting(const ScopedScreenForTesting&) = delete;
  ScopedScreenForTesting& operator=(const ScopedScreenForTesting&) = delete;

 private:
  std::function<std::unique_ptr<Screen>()> previous_;
};

}  // namespace tavro_agent::platform
