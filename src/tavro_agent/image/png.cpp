// PNG reading through libpng's classic interface, and the choice of the writer's settings.
// libpng reports errors by longjmp, so each session with libpng lives in a function whose own
// locals are plain data: the jump skips no destructor, and the C++ objects it fills belong to
// the caller.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/image/checks.h"
#include "tavro_agent/image/image.h"

namespace tavro_agent::image {
namespace {

using platform::Image;
using platform::PixelFormat;

// Above this many pixels a decoded image is refused rather than allocated (a small file can
// announce a huge one).
constexpr size_t kMaxDecodedPixels = size_t{1} << 28;

// Shares of pixels equal to their left neighbour: at or above the first a picture is surely an
// interface, at or below the second surely a photograph; between them a trial decides. Below
// the third the fast level takes it for a photograph.
constexpr double kClearlyInterface = 0.9;
constexpr double kClearlyPhoto = 0.02;
constexpr double kInterfaceFlatShare = 0.7;
// The trial's sample: kSampleRows rows out of every kSampleEvery.
constexpr int kSampleRows = 8;
constexpr int kSampleEvery = 128;

struct ErrorSink {
  char text[200] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  if (sink) std::snprintf(sink->text, sizeof sink->text, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Source {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t at = 0;
};

void on_read(png_structp png, png_bytep into, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->size - src->at < length) png_error(png, "datos truncados");
  std::memcpy(into, src->data + src->at, length);
  src->at += length;
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Reads the header and sets the conversions to 8-bit RGB; the caller then allocates the rows.
bool read_header(Reader* r, Source* src, png_uint_32* w, png_uint_32* h) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, src, on_read);
  png_set_user_limits(r->png, 1 << 16, 1 << 16);
  png_read_info(r->png, r->info);
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(r->png, r->info, w, h, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  png_set_strip_16(r->png);
  png_set_packing(r->png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(r->png);
  }
  // Transparency is dropped, not blended: the pixels keep their own colours.
  png_set_strip_alpha(r->png);
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  return true;
}

bool read_rows(Reader* r, png_bytep* rows) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_image(r->png, rows);
  png_read_end(r->png, nullptr);
  return true;
}

std::runtime_error unreadable(const ErrorSink& sink) {
  std::string why = sink.text[0] ? sink.text : "formato desconocido";
  return std::runtime_error("La imagen PNG no se puede leer (" + why + ").");
}

}  // namespace

double flat_share(const Image& img) {
  check_image(img);
  const size_t bpp = img.bytes_per_pixel();
  size_t same = 0, total = 0;
  for (int y = 0; y < img.height; y += 4) {
    const uint8_t* p = img.data.data() + img.stride * static_cast<size_t>(y);
    for (int x = 1; x < img.width; ++x, p += bpp) {
      same += p[0] == p[bpp] && p[1] == p[bpp + 1] && p[2] == p[bpp + 2];
    }
    total += static_cast<size_t>(img.width - 1);
  }
  return total ? double(same) / double(total) : 1.0;
}

PngSettings png_settings(const Image& img, PngLevel level) {
  const double flat = flat_share(img);
  if (level == PngLevel::fast) {
    // One filter for every row and zlib's quickest matching; run-length coding where few
    // pixels repeat.
    return {1, PNG_FILTER_UP, flat < kInterfaceFlatShare ? Z_RLE : Z_DEFAULT_STRATEGY};
  }
  // Interfaces (long runs of one colour) compress best with zlib's own matching over the
  // adaptive filters, photographs (noise in every pixel) with run-length coding of what the
  // filters leave (also several times faster there), windows over a photograph with zlib's
  // mode for filtered data. Clear cases are told by their runs; for the rest (dense small text
  // has few runs and yet is no photograph) each candidate compresses bands of rows spread over
  // the picture and the smallest wins.
  const PngSettings matching{6, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY};
  const PngSettings runs{6, PNG_ALL_FILTERS, Z_RLE};
  const PngSettings filtered{4, PNG_ALL_FILTERS, Z_FILTERED};
  if (flat >= kClearlyInterface) return matching;
  if (flat <= kClearlyPhoto) return runs;
  Image sample;
  const int bands = std::max(1, img.height / kSampleEvery);
  sample.reset(img.width, bands * kSampleRows, img.format);
  const size_t row = static_cast<size_t>(img.width) * img.bytes_per_pixel();
  int out_y = 0;
  for (int b = 0; b < bands; ++b) {
    const int y0 = static_cast<int>(static_cast<long long>(b) * img.height / bands);
    for (int r = 0; r < kSampleRows; ++r, ++out_y) {
      const int y = std::min(y0 + r, img.height - 1);
      std::memcpy(sample.data.data() + sample.stride * static_cast<size_t>(out_y),
                  img.data.data() + img.stride * static_cast<size_t>(y), row);
    }
  }
  PngSettings best = matching;
  size_t best_size = encode_png(sample, matching).size();
  for (const PngSettings& s : {filtered, runs}) {
    const size_t size = encode_png(sample, s).size();
    if (size < best_size) best = s, best_size = size;
  }
  return best;
}

std::string encode_png(const Image& in, PngLevel level) {
  return encode_png(in, png_settings(in, level));
}

Image decode_png(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8)) {
    throw std::runtime_error("Los datos no son una imagen PNG.");
  }
  ErrorSink sink;
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!r.png) throw std::bad_alloc();
  r.info = png_create_info_struct(r.png);
  if (!r.info) throw std::bad_alloc();
  Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  png_uint_32 w = 0, h = 0;
  if (!read_header(&r, &src, &w, &h)) throw unreadable(sink);
  if (w == 0 || h == 0 || size_t{w} * h > kMaxDecodedPixels ||
      png_get_rowbytes(r.png, r.info) != size_t{w} * 3) {
    throw std::runtime_error("La imagen PNG es demasiado grande o de un tipo no admitido.");
  }
  Image img;
  img.reset(static_cast<int>(w), static_cast<int>(h), PixelFormat::rgb);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.data.data() + img.stride * y;
  if (!read_rows(&r, rows.data())) throw unreadable(sink);
  return img;
}

}  // namespace tavro_agent::image
