// Lanczos-3 resampling in two separable passes (horizontal first, then vertical), with the
// filter's support widened by the shrink factor so every source pixel contributes: that is
// what keeps 1-pixel strokes of small text legible at 1.5x and 2x. The weights are rounded to
// 22-bit fixed point and each pass rounds to 8 bits, so the result matches Pillow's LANCZOS
// to the last bit on the same input.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tavro_agent/image/checks.h"
#include "tavro_agent/image/image.h"

namespace tavro_agent::image {
namespace {

using platform::Image;
using platform::PixelFormat;

constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) { return (x >= -kSupport && x < kSupport) ? sinc(x) * sinc(x / 3) : 0.0; }

// For each output position: the first source index, how many taps, and their weights.
struct Coeffs {
  int ksize = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int32_t> k;  // ksize per output position
};

Coeffs coefficients(int in_size, int out_size) {
  Coeffs c;
  const double scale = double(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = kSupport * filterscale;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.k.assign(static_cast<size_t>(out_size) * c.ksize, 0);
  std::vector<double> w(c.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    int xmax = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
    xmax = std::clamp(xmax, 0, c.ksize);
    double total = 0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = lanczos((x + xmin - center + 0.5) * ss);
      total += w[x];
    }
    int32_t* k = &c.k[static_cast<size_t>(xx) * c.ksize];
    for (int x = 0; x < xmax; ++x) {
      double v = total != 0.0 ? w[x] / total : w[x];
      // Rounded away from zero, as Pillow does.
      k[x] = static_cast<int32_t>(v < 0 ? -0.5 + v * (1 << kPrecisionBits)
                                        : 0.5 + v * (1 << kPrecisionBits));
    }
    c.first[xx] = xmin;
    c.count[xx] = xmax;
  }
  return c;
}

inline uint8_t clip8(int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Rows [row0, row0 + rows) of `in` resampled horizontally into `out` (rows × out.width).
template <int C>
void horizontal(const Image& in, int row0, int rows, const Coeffs& c, Image& out) {
  constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* src = in.data.data() + in.stride * static_cast<size_t>(row0 + y);
    uint8_t* dst = out.data.data() + out.stride * static_cast<size_t>(y);
    for (int xx = 0; xx < out.width; ++xx) {
      const int32_t* k = &c.k[static_cast<size_t>(xx) * c.ksize];
      const uint8_t* s = src + static_cast<size_t>(c.first[xx]) * C;
      int32_t acc[C];
      for (int ch = 0; ch < C; ++ch) acc[ch] = kHalf;
      const int n = c.count[xx];
      for (int x = 0; x < n; ++x, s += C) {
        for (int ch = 0; ch < C; ++ch) acc[ch] += s[ch] * k[x];
      }
      for (int ch = 0; ch < C; ++ch) dst[static_cast<size_t>(xx) * C + ch] = clip8(acc[ch]);
    }
  }
}

// Whole rows at a time: the inner loop runs over contiguous bytes, which the compiler turns
// into vector code.
void vertical(const Image& in, int row_shift, const Coeffs& c, Image& out) {
  constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);
  const size_t row_bytes = static_cast<size_t>(out.width) * out.bytes_per_pixel();
  std::vector<int32_t> acc(row_bytes);
  for (int yy = 0; yy < out.height; ++yy) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const int32_t* k = &c.k[static_cast<size_t>(yy) * c.ksize];
    const int first = c.first[yy] - row_shift;
    for (int y = 0; y < c.count[yy]; ++y) {
      const uint8_t* __restrict s = in.data.data() + in.stride * static_cast<size_t>(first + y);
      int32_t* __restrict a = acc.data();
      const int32_t w = k[y];
      for (size_t i = 0; i < row_bytes; ++i) a[i] += s[i] * w;
    }
    uint8_t* dst = out.data.data() + out.stride * static_cast<size_t>(yy);
    for (size_t i = 0; i < row_bytes; ++i) dst[i] = clip8(acc[i]);
  }
}

}  // namespace

void resize_lanczos(const Image& in, int width, int height, Image& out) {
  check_image(in);
  if (width <= 0 || height <= 0) throw std::invalid_argument("tamano de destino no valido");
  if (&in == &out) {
    Image copy = in;
    resize_lanczos(copy, width, height, out);
    return;
  }
  const bool bgrx = in.format == PixelFormat::bgrx;
  if (width == in.width && height == in.height) {
    out.reset(width, height, in.format);
    const size_t row = static_cast<size_t>(width) * in.bytes_per_pixel();
    for (int y = 0; y < height; ++y) {
      std::memcpy(out.data.data() + out.stride * y, in.data.data() + in.stride * y, row);
    }
    return;
  }
  const Coeffs vert = coefficients(in.height, height);
  if (width == in.width) {
    out.reset(width, height, in.format);
    vertical(in, 0, vert, out);
    return;
  }
  const Coeffs horiz = coefficients(in.width, width);
  // Only the source rows the vertical pass reads go through the horizontal one.
  const int row0 = vert.first.front();
  const int row_end = vert.first.back() + vert.count.back();
  if (height == in.height) {
    out.reset(width, height, in.format);
    bgrx ? horizontal<4>(in, 0, height, horiz, out) : horizontal<3>(in, 0, height, horiz, out);
    return;
  }
  Image temp;
  temp.reset(width, row_end - row0, in.format);
  bgrx ? horizontal<4>(in, row0, temp.height, horiz, temp)
       : horizontal<3>(in, row0, temp.height, horiz, temp);
  out.reset(width, height, in.format);
  vertical(temp, row0, vert, out);
}

}  // namespace tavro_agent::image
