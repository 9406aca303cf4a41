/*
 * Checks the platform Image buffer and the image module: pixel comparison, conversion to packed
 * RGB, bilinear resizing and JPEG encoding. `quadrants` builds a picture with four known colours
 * in either pixel format, with rows padded by junk bytes; `rgb_at` reads a pixel back as 0xRRGGBB
 * for either format, and `near` compares two such colours channel by channel within a tolerance.
 * `decode` uses TurboJPEG to turn encoder output back into an RGB Image, so JPEG results are
 * checked by their pixels.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <stdexcept>

#include "tavro_agent/image/image.h"
#include "tavro_agent/platform/screen.h"

namespace tavro_agent {
namespace {

using platform::Image;
using platform::PixelFormat;

// Colours as 0xRRGGBB for top-left, top-right, bottom-left and bottom-right, indexed by bottom·2 +
// right.
constexpr uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// Four quadrants of known colours, rows padded by `pad` bytes of junk.
Image quadrants(int w, int h, PixelFormat f, size_t pad = 0) {
  Image img;
  img.format = f;
  img.width = w;
  img.height = h;
  // The padding, filled below with 0xAB, makes any code that ignores the stride read junk.
  img.stride = static_cast<size_t>(w) * img.bytes_per_pixel() + pad;
  img.data.assign(img.stride * h, 0xAB);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // For w = 8 and h = 6, pixel (5, 4) is in the bottom half and right half: index 1·2 + 1 = 3.
      uint32_t c = kQuadrants[(y >= h / 2) * 2 + (x >= w / 2)];
      uint8_t* p = img.data.data() + img.stride * y + x * img.bytes_per_pixel();
      if (f == PixelFormat::rgb) {
        p[0] = c >> 16, p[1] = c >> 8, p[2] = c;
      } else {
        // bgrx stores blue first; the fourth byte is set to 0x77 so tests can show it is ignored.
        p[0] = c, p[1] = c >> 8, p[2] = c >> 16, p[3] = 0x77;
      }
    }
  }
  return img;
}

uint32_t rgb_at(const Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + img.stride * y + x * img.bytes_per_pixel();
  return img.format == PixelFormat::rgb ? (p[0] << 16 | p[1] << 8 | p[2])
                                        : (p[2] << 16 | p[1] << 8 | p[0]);
}

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

TEST(Image, SamePixelsIgnoresPaddingAndTheUnusedByte) {
  Image a = quadrants(8, 6, PixelFormat::bgrx);
  Image b = quadrants(8, 6, PixelFormat::bgrx, 12);
  // With 8 pixels of 4 bytes and 12 bytes of padding, the stride is 44, a multiple of 4, so this
  // loop reaches every pixel's fourth byte.
  for (size_t i = 3; i < b.data.size(); i += 4) b.data[i] = 0;  // unused bytes and padding
  EXPECT_TRUE(a.same_pixels(b));
  // Offset stride·5 + 4·7 + 1 is the green byte of pixel (7, 5).
  b.data[b.stride * 5 + 4 * 7 + 1] ^= 1;  // the last pixel's green
  EXPECT_FALSE(a.same_pixels(b));
  EXPECT_FALSE(a.same_pixels(quadrants(8, 7, PixelFormat::bgrx)));
  EXPECT_FALSE(quadrants(8, 6, PixelFormat::rgb).same_pixels(a));

  Image r = quadrants(8, 6, PixelFormat::rgb, 3);
  // reset rebuilds the buffer for the new size and format without padding: stride 4·4 = 16, data
  // 16·2 = 32 bytes.
  r.reset(4, 2, PixelFormat::bgrx);
  EXPECT_EQ(r.stride, 16u);
  EXPECT_EQ(r.data.size(), 32u);
}

TEST(Image, ToRgbReordersAndDropsPadding) {
  for (auto f : {PixelFormat::bgrx, PixelFormat::rgb}) {
    Image in = quadrants(10, 4, f, 7);
    Image out = image::to_rgb(in);
    EXPECT_EQ(out.format, PixelFormat::rgb);
    // The output is packed: 10·3 = 30 bytes a row and 30·4 = 120 in all, dropping the input's 7
    // padding bytes per row.
    EXPECT_EQ(out.stride, 30u);
    EXPECT_EQ(out.data.size(), 120u);
    for (int q = 0; q < 4; ++q) {
      // Samples x = 2 or 7 and y = 0 or 2, inside each quadrant of the 10×4 picture.
      EXPECT_EQ(rgb_at(out, (q % 2) * 5 + 2, (q / 2) * 2), kQuadrants[q]) << q;
    }
  }
}

TEST(Image, BilinearResizeReadsRowsByTheirStride) {
  for (auto f : {PixelFormat::bgrx, PixelFormat::rgb}) {
    Image in = quadrants(200, 100, f, 36);  // padded rows, as a grab may have
    Image out;
    image::resize_bilinear(in, 100, 50, out);
    EXPECT_EQ(out.width, 100);
    EXPECT_EQ(out.height, 50);
    EXPECT_EQ(out.format, f);
    for (int q = 0; q < 4; ++q) {
      // Samples sit in the middle of each quadrant, away from the edges where bilinear blending
      // mixes colours.
      EXPECT_EQ(rgb_at(out, (q % 2) * 50 + 25, (q / 2) * 25 + 12), kQuadrants[q]) << q;
    }
    image::resize_bilinear(out, 300, 150, out);  // in place is allowed
    EXPECT_EQ(out.width, 300);
    // After a threefold enlargement in place, a point near the top-left corner still has the first
    // colour.
    EXPECT_EQ(rgb_at(out, 10, 10), kQuadrants[0]);
  }
  Image empty, out;
  // An empty source or a zero target size throws invalid_argument.
  EXPECT_THROW(image::resize_bilinear(empty, 10, 10, out), std::invalid_argument);
  EXPECT_THROW(image::resize_bilinear(quadrants(4, 4, PixelFormat::rgb), 0, 10, out),
               std::invalid_argument);
}

Image decode(std::string_view jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(h, src, jpeg.size(), &w, &hh, &sub, &cs), 0);
  // The encoder is expected to use 4:2:0 chroma subsampling.
  EXPECT_EQ(sub, TJSAMP_420);
  Image out;
  out.reset(w, hh, PixelFormat::rgb);
  // Decodes straight into `out`, using its stride as the row pitch.
  EXPECT_EQ(tjDecompress2(h, src, jpeg.size(), out.data.data(), w, int(out.stride), hh, TJPF_RGB,
                          0),
            0);
  tjDestroy(h);
  return out;
}

TEST(Image, JpegOfEitherFormatDecodesToTheSamePicture) {
  image::JpegEncoder enc;
  for (auto f : {PixelFormat::bgrx, PixelFormat::rgb}) {
    std::string_view jpeg = enc.encode(quadrants(64, 48, f, 20), 55);
    ASSERT_GT(jpeg.size(), 100u);
    // A JPEG starts with the bytes FF D8.
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    Image back = decode(jpeg);
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(back.height, 48);
    for (int q = 0; q < 4; ++q) {
      // A tolerance of 12 per channel allows for lossy compression.
      EXPECT_TRUE(near(rgb_at(back, (q % 2) * 32 + 16, (q / 2) * 24 + 12), kQuadrants[q], 12))
          << q;
    }
  }
  // Higher quality, more bytes; out-of-range qualities are clamped, not refused.
  Image big = quadrants(320, 240, PixelFormat::bgrx);
  for (size_t i = 0; i < big.data.size(); i += 7) big.data[i] ^= 0x5A;  // some detail
  size_t low = enc.encode(big, 10).size();
  size_t high = enc.encode(big, 95).size();
  EXPECT_LT(low, high);
  // A quality of 500 gives exactly the same size as 100, so it is clamped.
  EXPECT_EQ(enc.encode(big, 500).size(), enc.encode(big, 100).size());
  EXPECT_THROW(enc.encode(Image{}, 55), std::invalid_argument);
}

TEST(Image, JpegEncoderKeepsItsBufferBetweenFrames) {
  image::JpegEncoder enc;
  Image frame = quadrants(640, 360, PixelFormat::bgrx);
  // The view points into the encoder's own buffer; the same pointer after a changed frame and a
  // smaller frame shows the buffer is reused, so a caller must copy the bytes before encoding
  // again.
  const char* first = enc.encode(frame, 55).data();
  frame.data[100] ^= 0xFF;
  EXPECT_EQ(enc.encode(frame, 55).data(), first);
  EXPECT_EQ(enc.encode(quadrants(320, 180, PixelFormat::rgb), 55).data(), first);
}

}  // namespace
}  // namespace tavro_agent
