#pragma once
/// Image work shared by the screen streamer and the GUI tools: resizing (OpenCV's bilinear for
/// frames, a Lanczos-3 of our own for screenshots), JPEG through libturbojpeg and PNG through
/// libpng, on the facility's own Image (any of its formats).

#include <memory>
#include <string>
#include <string_view>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::image {

/// Resizes with bilinear filtering into `out` (same pixel format; its storage is reused).
void resize_bilinear(const platform::Image& in, int width, int height, platform::Image& out);

/// Resizes with a Lanczos-3 filter whose support grows with the shrink factor (small text stays
/// legible at 1.5x and 2x), close to Pillow's LANCZOS; same pixel format out.
void resize_lanczos(const platform::Image& in, int width, int height, platform::Image& out);
/// The same, giving RGB whatever the input's format (a BGRX grab is converted on the way, with
/// no pass of its own).
void resize_lanczos_rgb(const platform::Image& in, int width, int height, platform::Image& out);
/// Tests only: false makes the resampler keep to its plain loops where the processor offers
/// wider ones (AVX2), so both give the same pixels under test.
void use_wide_pixel_loops_for_testing(bool on);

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

/// PNG settings: `small` for what goes to the model (size optimisation), `fast` for the
/// action log's marked copies.
enum class PngLevel { small, fast };

/// Encodes an RGB or BGRX image as an 8-bit RGB PNG. Throws std::runtime_error.
std::string encode_png(const platform::Image& in, PngLevel level = PngLevel::small);

/// The encoder's knobs, for the benchmark that picks what each level uses.
struct PngSettings {
  int zlib_level = 6;  ///< 0..9
  int filters = 0;     ///< libpng's PNG_FILTER_* bits
  int strategy = 0;    ///< zlib's Z_* strategy
};
/// What `level` uses for `img` (the small level looks at what kind of picture it is).
PngSettings png_settings(const platform::Image& img, PngLevel level);
/// The share of pixels equal to their left neighbour, on a sample of rows (0..1).
double flat_share(const platform::Image& img);
std::string encode_png(const platform::Image& in, const PngSettings& settings);
/// Decodes a PNG (any colour type, 8 or 16 bits) into RGB. Throws std::runtime_error with a
/// Spanish text when the bytes are not a readable PNG.
platform::Image decode_png(std::string_view bytes);

}  // namespace tavro_agent::image
