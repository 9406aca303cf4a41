// The PNG writer: the five row filters and the choice among them (libpng's rule: the least sum
// of the filtered bytes taken as signed) written as loops the compiler vectorises, and the
// chunks written around one zlib stream. libpng does the same work a byte at a time, which on
// a large screenshot cost more than the compression.
#include <zlib.h>

#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/image/checks.h"
#include "tavro_agent/image/image.h"

namespace tavro_agent::image {
namespace {

using platform::Image;
using platform::PixelFormat;

constexpr int kBpp = 3;  // 8-bit RGB
constexpr size_t kIdatBytes = size_t{1} << 18;

// PNG's filter types, in the order the choice tries them (the first of equal sums wins).
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
constexpr int kFilterBits[5] = {0x08, 0x10, 0x20, 0x40, 0x80};  // PNG_FILTER_NONE .. PAETH

void put32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void chunk(std::string& out, const char type[4], const uint8_t* data, size_t size) {
  put32(out, static_cast<uint32_t>(size));
  const size_t at = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out.data() + at), size + 4);
  put32(out, static_cast<uint32_t>(crc));
}

// `cur` and `prev` are rows of n bytes; `out` gets the filtered bytes. Bytes left of the row
// and the row above the first are zero.
void filter_row(Filter f, const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t n,
                uint8_t* __restrict out) {
  switch (f) {
    case kNone:
      std::memcpy(out, cur, n);
      return;
    case kSub:
      for (size_t i = 0; i < kBpp; ++i) out[i] = cur[i];
      for (size_t i = kBpp; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - kBpp]);
      return;
    case kUp:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      return;
    case kAverage:
      for (size_t i = 0; i < kBpp; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
      for (size_t i = kBpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(cur[i] - ((cur[i - kBpp] + prev[i]) >> 1));
      }
      return;
    case kPaeth:
      // With a = c = 0 left of the row, the predictor is b.
      for (size_t i = 0; i < kBpp; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      for (size_t i = kBpp; i < n; ++i) {
        const int a = cur[i - kBpp], b = prev[i], c = prev[i - kBpp];
        const int pa = b > c ? b - c : c - b;
        const int pb = a > c ? a - c : c - a;
        const int pab = a + b - 2 * c;
        const int pc = pab < 0 ? -pab : pab;
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = static_cast<uint8_t>(cur[i] - pred);
      }
      return;
  }
}

// The filtered bytes as signed values, their magnitudes summed.
uint64_t cost(const uint8_t* row, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = row[i];
    sum += v < 128 ? v : 256 - v;
  }
  return sum;
}

struct Deflater {
  z_stream z{};
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&z);
  }
};

}  // namespace

std::string encode_png(const Image& in, const PngSettings& settings) {
  check_image(in);
  const size_t n = static_cast<size_t>(in.width) * kBpp;
  std::string out;
  out.reserve(n * in.height / 4 + 1024);
  out.append("\x89PNG\r\n\x1a\n", 8);
  uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(static_cast<uint32_t>(in.width) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(in.height) >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bits per channel
  ihdr[9] = 2;  // RGB
  chunk(out, "IHDR", ihdr, sizeof ihdr);

  Deflater d;
  if (deflateInit2(&d.z, settings.zlib_level, Z_DEFLATED, 15, 9, settings.strategy) != Z_OK) {
    throw std::runtime_error("No se pudo codificar la imagen PNG: zlib no acepta los ajustes");
  }
  d.open = true;
  std::vector<uint8_t> idat(kIdatBytes);
  d.z.next_out = idat.data();
  d.z.avail_out = kIdatBytes;
  // Hands zlib what it was given, writing an IDAT chunk each time the output buffer fills.
  auto pump = [&](int flush) {
    for (;;) {
      if (d.z.avail_out == 0) {
        chunk(out, "IDAT", idat.data(), kIdatBytes);
        d.z.next_out = idat.data();
        d.z.avail_out = kIdatBytes;
      }
      const int rc = deflate(&d.z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("No se pudo codificar la imagen PNG");
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return;
      } else if (d.z.avail_in == 0 && d.z.avail_out != 0) {
        return;
      }
    }
  };

  std::vector<uint8_t> rgb(n), prev(n, 0);
  std::array<std::vector<uint8_t>, 5> candidate;
  for (auto& c : candidate) c.assign(n + 1, 0);
  int allowed = 0;
  for (int f = 0; f < 5; ++f) allowed += (settings.filters & kFilterBits[f]) != 0;
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = in.data.data() + in.stride * static_cast<size_t>(y);
    if (in.format == PixelFormat::bgrx) {
      for (int x = 0; x < in.width; ++x) {
        rgb[3 * x] = src[4 * x + 2], rgb[3 * x + 1] = src[4 * x + 1], rgb[3 * x + 2] = src[4 * x];
      }
      src = rgb.data();
    }
    int best = -1;
    uint64_t best_cost = 0;
    for (int f = 0; f < 5; ++f) {
      if (!(settings.filters & kFilterBits[f]) && !(allowed == 0 && f == kNone)) continue;
      std::vector<uint8_t>& c = candidate[f];
      c[0] = static_cast<uint8_t>(f);
      filter_row(static_cast<Filter>(f), src, prev.data(), n, c.data() + 1);
      if (allowed <= 1) {
        best = f;
        break;
      }
      const uint64_t k = cost(c.data() + 1, n);
      if (best < 0 || k < best_cost) best = f, best_cost = k;
    }
    d.z.next_in = candidate[best].data();
    d.z.avail_in = static_cast<uInt>(n + 1);
    pump(Z_NO_FLUSH);
    std::memcpy(prev.data(), src, n);
  }
  d.z.next_in = nullptr;
  d.z.avail_in = 0;
  pump(Z_FINISH);
  chunk(out, "IDAT", idat.data(), kIdatBytes - d.z.avail_out);
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace tavro_agent::image
