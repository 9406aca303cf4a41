#pragma once
/// Image work shared by the screen streamer and the GUI tools: resizing through OpenCV and
/// JPEG encoding through libturbojpeg, on the facility's own Image (any of its formats).

#include <memory>
#include <string>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::image {

/// Resizes with bilinear filtering into `out` (same pixel format; its storage is reused).
void resize_bilinear(const platform::Image& in, int width, int height, platform::Image& out);

/// Converts to tightly packed RGB (a copy when it is RGB already).
platform::Image to_rgb(const platform::Image& in);

/// A JPEG encoder that keeps its libturbojpeg handle and output buffer between frames, so a
/// stream of frames allocates nothing per frame once warm. One thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  /// Encodes `in` (4:2:0, baseline) at `quality` 1..100; the bytes stay valid until the next
  /// call. Throws std::runtime_error with libturbojpeg's text.
  std::string_view encode(const platform::Image& in, int quality);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavro_agent::image
