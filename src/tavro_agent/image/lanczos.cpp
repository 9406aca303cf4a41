// Lanczos-3 resampling in two separable passes (horizontal first, then vertical), with the
// filter's support widened by the shrink factor so every source pixel contributes: that is
// what keeps 1-pixel strokes of small text legible at 1.5x and 2x. The weights are rounded to
// 22-bit fixed point and each pass rounds to 8 bits, so the result matches Pillow's LANCZOS
// to the last bit on the same input.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <numbers>
#include <optional>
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

// Machine-specific copies of the pixel loops where the toolchain can pick one at load time:
// AVX2 multiplies eight 32-bit lanes at once, the x86-64 baseline has no such multiply.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TAVRO_PIXEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVRO_PIXEL_CLONES
#endif

constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);

// CIN bytes per source pixel, COUT per output pixel; from BGRX to RGB the channels turn round
// and the unused byte is dropped.
template <int CIN, int COUT>
inline __attribute__((always_inline)) void horizontal_row(const uint8_t* src, uint8_t* dst,
                                                          int out_w, const Coeffs& c) {
  constexpr bool kTurn = CIN == 4 && COUT == 3;
  for (int xx = 0; xx < out_w; ++xx) {
    const int32_t* k = &c.k[static_cast<size_t>(xx) * c.ksize];
    const uint8_t* s = src + static_cast<size_t>(c.first[xx]) * CIN;
    const int n = c.count[xx];
    int32_t acc[4] = {kHalf, kHalf, kHalf, kHalf};
    for (int x = 0; x < n; ++x, s += CIN) {
      for (int ch = 0; ch < CIN; ++ch) acc[ch] += s[ch] * k[x];
    }
    for (int ch = 0; ch < COUT; ++ch) {
      dst[static_cast<size_t>(xx) * COUT + ch] = clip8(acc[kTurn ? 2 - ch : ch]);
    }
  }
}

TAVRO_PIXEL_CLONES void horizontal_row3(const uint8_t* src, uint8_t* dst, int out_w,
                                        const Coeffs& c) {
  horizontal_row<3, 3>(src, dst, out_w, c);
}
TAVRO_PIXEL_CLONES void horizontal_row4(const uint8_t* src, uint8_t* dst, int out_w,
                                        const Coeffs& c) {
  horizontal_row<4, 4>(src, dst, out_w, c);
}
TAVRO_PIXEL_CLONES void horizontal_row_bgrx_rgb(const uint8_t* src, uint8_t* dst, int out_w,
                                                const Coeffs& c) {
  horizontal_row<4, 3>(src, dst, out_w, c);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRO_AVX2_ROWS 1
// The 4-byte rows with AVX2: two taps of all four channels per multiply. The same sums, in
// the same 32-bit arithmetic, as the plain loop.
__attribute__((target("avx2"))) void horizontal_row4_avx2(const uint8_t* src, uint8_t* dst,
                                                          int out_w, const Coeffs& c, bool to_rgb) {
  for (int xx = 0; xx < out_w; ++xx) {
    const int32_t* k = &c.k[static_cast<size_t>(xx) * c.ksize];
    const uint8_t* s = src + static_cast<size_t>(c.first[xx]) * 4;
    const int n = c.count[xx];
    __m256i pair = _mm256_setzero_si256();
    int x = 0;
    for (; x + 1 < n; x += 2) {
      __m256i px = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * static_cast<size_t>(x))));
      __m256i w = _mm256_set_m128i(_mm_set1_epi32(k[x + 1]), _mm_set1_epi32(k[x]));
      pair = _mm256_add_epi32(pair, _mm256_mullo_epi32(px, w));
    }
    __m128i sum = _mm_add_epi32(
        _mm_set1_epi32(kHalf),
        _mm_add_epi32(_mm256_castsi256_si128(pair), _mm256_extracti128_si256(pair, 1)));
    if (x < n) {
      int32_t last;
      std::memcpy(&last, s + 4 * static_cast<size_t>(x), 4);
      sum = _mm_add_epi32(
          sum, _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(last)), _mm_set1_epi32(k[x])));
    }
    // >> 22, then saturated to 0..255 on the way down to bytes: clip8 for four channels.
    __m128i v = _mm_srai_epi32(sum, kPrecisionBits);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    const uint32_t out4 = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    if (to_rgb) {
      uint8_t* d = dst + static_cast<size_t>(xx) * 3;
      d[0] = static_cast<uint8_t>(out4 >> 16), d[1] = static_cast<uint8_t>(out4 >> 8);
      d[2] = static_cast<uint8_t>(out4);
    } else {
      std::memcpy(dst + static_cast<size_t>(xx) * 4, &out4, 4);
    }
  }
}

#endif

std::atomic<bool> g_wide_loops{true};

bool has_avx2() {
#ifdef TAVRO_AVX2_ROWS
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && g_wide_loops.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void bgrx_row_to_rgb(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x, src += 4, dst += 3)
    dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
}

// One output row from `n` source rows: taps outermost, so the inner loops run over contiguous
// bytes, which the compiler turns into vector code.
TAVRO_PIXEL_CLONES void vertical_row(const uint8_t* const* rows, const int32_t* k, int n,
                                     size_t row_bytes, int32_t* __restrict acc,
                                     uint8_t* __restrict dst) {
  for (size_t i = 0; i < row_bytes; ++i) acc[i] = kHalf;
  int y = 0;
  for (; y + 1 < n; y += 2) {
    const uint8_t* __restrict s0 = rows[y];
    const uint8_t* __restrict s1 = rows[y + 1];
    const int32_t w0 = k[y], w1 = k[y + 1];
    for (size_t i = 0; i < row_bytes; ++i) acc[i] += s0[i] * w0 + s1[i] * w1;
  }
  if (y < n) {
    const uint8_t* __restrict s0 = rows[y];
    const int32_t w0 = k[y];
    for (size_t i = 0; i < row_bytes; ++i) acc[i] += s0[i] * w0;
  }
  for (size_t i = 0; i < row_bytes; ++i) dst[i] = clip8(acc[i]);
}

// Both passes fused: the horizontal rows live in a ring of as many rows as the vertical filter
// spans, so the intermediate image is never held whole (a few hundred kilobytes, in cache,
// instead of tens of megabytes).
void resample(const Image& in, const Coeffs* horiz, const Coeffs* vert, Image& out) {
  const bool turn = in.format == PixelFormat::bgrx && out.format == PixelFormat::rgb;
  const size_t row_bytes = static_cast<size_t>(out.width) * out.bytes_per_pixel();
  // Source row y as the vertical pass reads it: resampled horizontally, or only converted.
  auto hrow = [&](int y, uint8_t* dst) {
    const uint8_t* src = in.data.data() + in.stride * static_cast<size_t>(y);
    if (!horiz) {
      bgrx_row_to_rgb(src, dst, out.width);
#ifdef TAVRO_AVX2_ROWS
    } else if (in.format == PixelFormat::bgrx && has_avx2()) {
      horizontal_row4_avx2(src, dst, out.width, *horiz, turn);
#endif
    } else if (turn) {
      horizontal_row_bgrx_rgb(src, dst, out.width, *horiz);
    } else if (in.format == PixelFormat::bgrx) {
      horizontal_row4(src, dst, out.width, *horiz);
    } else {
      horizontal_row3(src, dst, out.width, *horiz);
    }
  };
  if (!vert) {
    for (int y = 0; y < out.height; ++y) hrow(y, out.data.data() + out.stride * y);
    return;
  }
  const bool through_ring = horiz || turn;
  std::vector<int32_t> acc(row_bytes);
  std::vector<const uint8_t*> rows(vert->ksize);
  const int ring_rows = vert->ksize;
  std::vector<uint8_t> ring(through_ring ? row_bytes * ring_rows : 0);
  int next = 0;  // the next source row the ring has not taken yet
  for (int yy = 0; yy < out.height; ++yy) {
    const int first = vert->first[yy], n = vert->count[yy];
    if (through_ring) {
      next = std::max(next, first);
      for (; next < first + n; ++next) hrow(next, &ring[row_bytes * (next % ring_rows)]);
    }
    for (int y = 0; y < n; ++y) {
      rows[y] = through_ring ? &ring[row_bytes * ((first + y) % ring_rows)]
                             : in.data.data() + in.stride * static_cast<size_t>(first + y);
    }
    vertical_row(rows.data(), &vert->k[static_cast<size_t>(yy) * vert->ksize], n, row_bytes,
                 acc.data(), out.data.data() + out.stride * static_cast<size_t>(yy));
  }
}

void resize(const Image& in, int width, int height, Image& out, PixelFormat format) {
  check_image(in);
  if (width <= 0 || height <= 0) throw std::invalid_argument("tamano de destino no valido");
  if (&in == &out) {
    Image copy = in;
    resize(copy, width, height, out, format);
    return;
  }
  if (width == in.width && height == in.height) {
    if (format != in.format) {
      out = to_rgb(in);
      return;
    }
    out.reset(width, height, in.format);
    const size_t row = static_cast<size_t>(width) * in.bytes_per_pixel();
    for (int y = 0; y < height; ++y) {
      std::memcpy(out.data.data() + out.stride * y, in.data.data() + in.stride * y, row);
    }
    return;
  }
  const std::optional<Coeffs> horiz =
      width != in.width ? std::optional(coefficients(in.width, width)) : std::nullopt;
  const std::optional<Coeffs> vert =
      height != in.height ? std::optional(coefficients(in.height, height)) : std::nullopt;
  out.reset(width, height, format);
  resample(in, horiz ? &*horiz : nullptr, vert ? &*vert : nullptr, out);
}

}  // namespace

void resize_lanczos(const Image& in, int width, int height, Image& out) {
  resize(in, width, height, out, in.format);
}

void resize_lanczos_rgb(const Image& in, int width, int height, Image& out) {
  resize(in, width, height, out, PixelFormat::rgb);
}

void use_wide_pixel_loops_for_testing(bool on) { g_wide_loops = on; }

}  // namespace tavro_agent::image
