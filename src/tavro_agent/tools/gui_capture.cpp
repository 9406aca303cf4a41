#include "tavro_agent/tools/gui_capture.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "tavro_agent/image/image.h"
#include "tavro_agent/platform/input.h"

namespace tavro_agent::tools::gui {
namespace {

using platform::Image;
using platform::Rect;

// The monitor list with monitor 1 given the input facility's size. An unreadable (zero) size
// keeps the listed one: a zero logical size would map every click to the monitor's corner.
std::vector<Rect> logical(std::vector<Rect> monitors, platform::InputDevice& input) {
  if (monitors.empty()) throw platform::ScreenError("No se encontro ningun monitor.");
  platform::Size primary = input.screen_size();
  if (primary.width > 0 && primary.height > 0) {
    monitors[0].width = primary.width;
    monitors[0].height = primary.height;
  }
  return monitors;
}

// The grab's buffer, kept between captures: fresh memory the size of a 4K grab (33 MB) costs
// more in page faults than the grab itself. One capture at a time uses it; a capture that
// finds it taken grabs into memory of its own.
struct SpareGrab {
  std::mutex mu;
  Image image;
};
SpareGrab& spare_grab() {
  static SpareGrab* spare = new SpareGrab;  // never destroyed: captures may run at exit
  return *spare;
}

}  // namespace

void release_capture_memory() {
  {
    // A capture still running keeps it; this is called under the session's lock and must not
    // wait for one.
    SpareGrab& spare = spare_grab();
    std::unique_lock lock(spare.mu, std::try_to_lock);
    if (lock) spare.image = Image{};
  }
  platform::release_kept_screen_memory();
}

std::vector<Rect> logical_monitors() {
  auto screen = platform::open_screen();
  auto input = platform::open_input_device();
  return logical(screen->monitors(), *input);
}

CapturedImage capture_png(int monitor_index) {
  auto screen = platform::open_screen();
  std::vector<Rect> listed = screen->monitors();
  std::vector<Rect> monitors;
  {
    auto input = platform::open_input_device();
    monitors = logical(listed, *input);
  }
  const int count = static_cast<int>(monitors.size());
  const int index = std::clamp(monitor_index, 1, count);
  const Rect& area = listed[index - 1];
  const Rect& logical_area = monitors[index - 1];

  std::unique_lock spare_lock(spare_grab().mu, std::try_to_lock);
  Image own;
  Image& grabbed = spare_lock ? spare_grab().image : own;
  screen->grab(area, grabbed);
  screen.reset();  // the display connection is not needed for the pixel work
  CapturedImage out;
  gui_session::Capture& c = out.capture;
  c.monitor_index = index;
  c.offset_x = logical_area.left;
  c.offset_y = logical_area.top;
  c.logical_w = logical_area.width;
  c.logical_h = logical_area.height;
  c.physical_w = grabbed.width;
  c.physical_h = grabbed.height;

  // The last step also turns the grab's 4-byte pixels into RGB, so the full-size grab gets no
  // conversion pass of its own.
  int w = grabbed.width, h = grabbed.height;
  const bool to_logical = w != c.logical_w || h != c.logical_h;
  if (to_logical) w = c.logical_w, h = c.logical_h;
  const bool capped = w > kMaxImageWidth;
  if (capped) {
    h = std::max(static_cast<int>(static_cast<long long>(h) * kMaxImageWidth / w), 1);
    w = kMaxImageWidth;
  }
  if (to_logical && capped) {
    Image logical_size;
    image::resize_lanczos(grabbed, c.logical_w, c.logical_h, logical_size);
    image::resize_lanczos_rgb(logical_size, w, h, out.rgb);
  } else if (to_logical || capped) {
    image::resize_lanczos_rgb(grabbed, w, h, out.rgb);
  } else {
    out.rgb = image::to_rgb(grabbed);
  }
  if (spare_lock) spare_lock.unlock();
  c.image_w = out.rgb.width;
  c.image_h = out.rgb.height;
  out.png = image::encode_png(out.rgb, image::PngLevel::small);
  return out;
}

}  // namespace tavro_agent::tools::gui
