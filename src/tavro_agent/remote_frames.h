#pragma once
/// The stream's frames: the chosen monitor grabbed, scaled down to at most 1366 pixels wide
/// with bilinear filtering, encoded as JPEG at quality 55. Buffers live from frame to frame.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_agent/image/image.h"
#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/screen.h"

namespace tavro_agent::remote {

inline constexpr int kMaxFrameWidth = 1366;
inline constexpr int kJpegQuality = 55;

/// The size a frame of a `width` × `height` grab is sent at.
platform::Size frame_size(int width, int height);

/// The monitor numbered `requested` (1-based) when it exists, else monitor 1.
/// Throws ScreenError when there is no monitor at all.
const platform::Rect& pick_monitor(const std::vector<platform::Rect>& monitors, int64_t requested);

class FrameMaker {
 public:
  explicit FrameMaker(platform::Screen& screen);

  struct Frame {
    std::string_view jpeg;  ///< valid until the next capture
    platform::Rect monitor;
  };
  /// Grabs and encodes one frame. A grab equal to the previous one reuses its JPEG.
  /// Throws ScreenError, std::runtime_error.
  Frame capture(int64_t requested);

 private:
  platform::Screen& screen_;
  platform::Image grab_, previous_, scaled_;
  platform::Rect previous_monitor_;
  image::JpegEncoder encoder_;
  std::string jpeg_;
};

}  // namespace tavro_agent::remote
