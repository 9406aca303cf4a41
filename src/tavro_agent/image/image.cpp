#include "tavro_agent/image/image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "tavro_agent/image/checks.h"

namespace tavro_agent::image {
namespace {

using platform::Image;
using platform::PixelFormat;

// A header over the Image's own bytes: OpenCV reads and writes them in place.
cv::Mat header(const Image& img) {
  int type = img.format == PixelFormat::rgb ? CV_8UC3 : CV_8UC4;
  return cv::Mat(img.height, img.width, type, const_cast<uint8_t*>(img.data.data()), img.stride);
}

}  // namespace

void resize_bilinear(const Image& in, int width, int height, Image& out) {
  check_image(in);
  if (width <= 0 || height <= 0) throw std::invalid_argument("tamano de destino no valido");
  if (&in == &out) {
    Image copy = in;
    resize_bilinear(copy, width, height, out);
    return;
  }
  out.reset(width, height, in.format);
  cv::Mat dst = header(out);
  cv::resize(header(in), dst, dst.size(), 0, 0, cv::INTER_LINEAR);
  if (width < in.width || height < in.height) {
    // Shrinking: bilinear sampling keeps every fine edge as aliasing; a light low-pass over
    // the result takes it out, as a filter whose support widens with the scale does (it also
    // keeps text from shimmering between frames and saves JPEG bytes).
    static const cv::Mat kernel = (cv::Mat_<float>(1, 3) << 0.1f, 0.8f, 0.1f);
    cv::sepFilter2D(dst, dst, -1, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  }
}

Image to_rgb(const Image& in) {
  check_image(in);
  Image out;
  out.reset(in.width, in.height, PixelFormat::rgb);
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* s = in.data.data() + in.stride * static_cast<size_t>(y);
    uint8_t* d = out.data.data() + out.stride * static_cast<size_t>(y);
    if (in.format == PixelFormat::rgb) {
      std::memcpy(d, s, out.stride);
      continue;
    }
    for (int x = 0; x < in.width; ++x, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return out;
}

struct JpegEncoder::State {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  unsigned long size = 0;
  ~State() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {
  state_->handle = tjInitCompress();
  if (!state_->handle) throw std::runtime_error(tjGetErrorStr2(nullptr));
}

JpegEncoder::~JpegEncoder() = default;

std::string_view JpegEncoder::encode(const Image& in, int quality) {
  check_image(in);
  State& s = *state_;
  // The worst case for this size, so libturbojpeg never has to grow the buffer.
  unsigned long need = tjBufSize(in.width, in.height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) throw std::runtime_error(tjGetErrorStr2(s.handle));
  if (s.capacity < need) {
    if (s.buffer) tjFree(s.buffer);
    s.buffer = tjAlloc(static_cast<int>(need));
    s.capacity = s.buffer ? need : 0;
    if (!s.buffer) throw std::runtime_error("sin memoria para el JPEG");
  }
  s.size = s.capacity;
  int pf = in.format == PixelFormat::rgb ? TJPF_RGB : TJPF_BGRX;
  if (tjCompress2(s.handle, in.data.data(), in.width, static_cast<int>(in.stride), in.height, pf,
                  &s.buffer, &s.size, TJSAMP_420, std::clamp(quality, 1, 100),
                  TJFLAG_NOREALLOC) != 0) {
    throw std::runtime_error(tjGetErrorStr2(s.handle));
  }
  return {reinterpret_cast<const char*>(s.buffer), s.size};
}

}  // namespace tavro_agent::image
