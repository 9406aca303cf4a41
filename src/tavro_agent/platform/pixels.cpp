// The Image buffer's own members: plain data work, no display involved, so users of the image
// unit need not link the screen facility.
#include <cstring>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::platform {

void Image::reset(int w, int h, PixelFormat f) {
  width = w > 0 ? w : 0;
  height = h > 0 ? h : 0;
  format = f;
  stride = static_cast<size_t>(width) * bytes_per_pixel();
  data.resize(stride * static_cast<size_t>(height));
}

bool Image::same_pixels(const Image& other) const {
  if (width != other.width || height != other.height || format != other.format) return false;
  const size_t row = static_cast<size_t>(width) * bytes_per_pixel();
  for (int y = 0; y < height; ++y) {
    const uint8_t* a = data.data() + stride * static_cast<size_t>(y);
    const uint8_t* b = other.data.data() + other.stride * static_cast<size_t>(y);
    if (format == PixelFormat::rgb) {
      if (std::memcmp(a, b, row) != 0) return false;
      continue;
    }
    for (size_t x = 0; x < row; x += 4) {
      if (a[x] != b[x] || a[x + 1] != b[x + 1] || a[x + 2] != b[x + 2]) return false;
    }
  }
  return true;
}

}  // namespace tavro_agent::platform
