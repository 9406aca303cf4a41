#pragma once
// The argument check every image routine makes before touching pixels.

#include <stdexcept>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::image {

/// Throws std::invalid_argument unless `img` has a size and all the bytes its stride promises.
inline void check_image(const platform::Image& img) {
  const size_t row = static_cast<size_t>(img.width) * img.bytes_per_pixel();
  if (img.width <= 0 || img.height <= 0 || img.stride < row ||
      img.data.size() < img.stride * static_cast<size_t>(img.height - 1) + row) {
    throw std::invalid_argument("imagen vacia o con datos incompletos");
  }
}

}  // namespace tavro_agent::image
