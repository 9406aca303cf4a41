/*
 * Tests PNG encoding and decoding and the Lanczos resizer of the image module, using fixtures read
 * from TAVRO_IMAGE_FIXTURES. A generated pattern gives every pixel distinct channel values and
 * fills row padding with 0xCD, so any code that ignores stride or reads past a row's width changes
 * the result. Round trips are compared with same_pixels after to_rgb. Decoding must bring every
 * colour type to 8-bit rgb and reject broken input with Spanish messages. Resized images must
 * match reference files to within one level per channel, both with and without the wide pixel
 * loops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/image/image.h"
#include "tavro_agent/platform/screen.h"

namespace tavro_agent {
namespace {

using platform::Image;
using platform::PixelFormat;

// Reads the whole file as bytes, and throws if it cannot be opened, so a missing fixture fails
// loudly instead of giving an empty string to decode.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRO_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every pixel distinct in each channel's low bits, rows padded with junk.
Image pattern(int w, int h, PixelFormat f, size_t pad) {
  Image img;
  img.format = f;
  img.width = w;
  img.height = h;
  // For example, 61 bgrx pixels with a pad of 3 give a stride of 61*4 + 3 = 247 bytes.
  img.stride = static_cast<size_t>(w) * img.bytes_per_pixel() + pad;
  img.data.assign(img.stride * h, 0xCD);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t r = uint8_t(x * 7 + y), g = uint8_t(y * 13 + x * 3), b = uint8_t(x ^ (y << 2));
      uint8_t* p = img.data.data() + img.stride * y + x * img.bytes_per_pixel();
      if (f == PixelFormat::rgb) {
        p[0] = r, p[1] = g, p[2] = b;
      } else {
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0x99;
      }
    }
  }
  return img;
}

TEST(Png, RoundTripKeepsEveryPixelWhateverTheLayout) {
  struct Case {
    int w, h;
    PixelFormat f;
    size_t pad;
  } cases[] = {
      {37, 23, PixelFormat::rgb, 0}, {37, 23, PixelFormat::rgb, 5},  {1, 1, PixelFormat::rgb, 0},
      {64, 9, PixelFormat::bgrx, 0}, {61, 17, PixelFormat::bgrx, 3}, {300, 2, PixelFormat::bgrx, 4},
  };
  for (const auto& c : cases) {
    Image in = pattern(c.w, c.h, c.f, c.pad);
    for (auto level : {image::PngLevel::small, image::PngLevel::fast}) {
      std::string png = image::encode_png(in, level);
      // Bytes 1 to 3 of the PNG signature spell "PNG".
      ASSERT_EQ(png.substr(1, 3), "PNG");
      Image out = image::decode_png(png);
      EXPECT_EQ(out.format, PixelFormat::rgb);
      // The decoder always yields rgb, so the input is compared after to_rgb. That way bgrx's
      // fourth byte and the padding do not count.
      EXPECT_TRUE(out.same_pixels(image::to_rgb(in)))
          << c.w << "x" << c.h << " pad " << c.pad << " level " << int(level);
    }
  }
}

TEST(Png, RoundTripOfEveryKindOfPicture) {
  // The encoder's settings depend on the picture: flat like an interface, noisy like a photo,
  // or half and half.
  Image ui = image::decode_png(read_fixture("text.png"));
  Image noisy = pattern(240, 64, PixelFormat::rgb, 0);
  // The half picture is a copy of the interface image whose first 360 bytes (120 rgb pixels) in
  // each of the first 64 rows are replaced by noise.
  Image half = ui;
  for (int y = 0; y < 64; ++y) {
    std::copy_n(noisy.data.begin() + noisy.stride * y, 360, half.data.begin() + half.stride * y);
  }
  for (const Image* img : {&ui, &noisy, &half}) {
    for (auto level : {image::PngLevel::small, image::PngLevel::fast}) {
      // flat_share is printed on failure to show which kind of picture failed.
      EXPECT_TRUE(image::decode_png(image::encode_png(*img, level)).same_pixels(*img))
          << image::flat_share(*img) << " level " << int(level);
    }
  }
}

TEST(Png, SmallLevelCompressesAnInterfaceImageBetterThanFast) {
  Image ui = image::decode_png(read_fixture("text.png"));
  // The small level must give strictly fewer bytes than the fast level on the interface image.
  EXPECT_LT(image::encode_png(ui, image::PngLevel::small).size(),
            image::encode_png(ui, image::PngLevel::fast).size());
}

TEST(Png, DecodeRefusesWhatIsNotAReadablePngInSpanish) {
  std::string good = image::encode_png(pattern(40, 30, PixelFormat::rgb, 0));
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x5A;  // inside the image data: its checksum fails
  const std::string cases[] = {
      "",
      "GIF89a not a png at all",
      good.substr(0, 8),                // the signature and nothing else
      good.substr(0, good.size() / 2),  // cut in the middle of the image data
      flipped,
  };
  for (const auto& bytes : cases) {
    try {
      image::decode_png(bytes);
      ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      // The message must mention PNG and one of the two Spanish phrases, whichever way the input
      // is broken.
      EXPECT_TRUE(what.find("PNG") != std::string::npos &&
                  (what.find("no se puede leer") != std::string::npos ||
                   what.find("no son una imagen") != std::string::npos))
          << what;
    }
  }
}

TEST(Png, DecodeBringsEveryColourTypeTo8BitRgbKeepingTheColours) {
  // 3x1 files written by Pillow; transparency is dropped, not blended.
  struct Case {
    const char* file;
    uint8_t rgb[9];
  } cases[] = {
      {"kind_gray.png", {0, 0, 0, 128, 128, 128, 255, 255, 255}},
      {"kind_bilevel.png", {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"kind_gray16.png", {0x12, 0x12, 0x12, 0x80, 0x80, 0x80, 255, 255, 255}},
      {"kind_gray_alpha.png", {10, 10, 10, 20, 20, 20, 30, 30, 30}},
      {"kind_palette.png", {0, 0, 255, 0, 255, 0, 255, 0, 0}},
      {"kind_rgba.png", {255, 0, 0, 0, 255, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    Image img = image::decode_png(read_fixture(c.file));
    ASSERT_EQ(img.width, 3) << c.file;
    ASSERT_EQ(img.height, 1) << c.file;
    EXPECT_EQ(img.format, PixelFormat::rgb);
    EXPECT_EQ(std::vector<uint8_t>(img.data.begin(), img.data.begin() + 9),
              std::vector<uint8_t>(c.rgb, c.rgb + 9))
        << c.file;
  }
}

struct Diff {
  int max = 0;
  double mean = 0;
};
// Adds up the absolute per-channel differences over width*3 bytes of each row, using each image's
// own stride. Both images must be rgb and the same size. The mean is taken over all channel
// values.
Diff compare(const Image& a, const Image& b) {
  Diff d;
  long long sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width * 3; ++x) {
      int v = std::abs(int(a.data[a.stride * y + x]) - int(b.data[b.stride * y + x]));
      d.max = std::max(d.max, v);
      sum += v;
    }
  }
  d.mean = double(sum) / (double(a.width) * a.height * 3);
  return d;
}

TEST(Lanczos, MatchesPillowOnATextImage) {
  const Image text = image::decode_png(read_fixture("text.png"));
  // The processor's wide loops where it has them, and the plain ones every machine runs.
  for (bool wide : {true, false}) {
    // This switch is global. It is set back to true after the loop so that later tests run with
    // the default.
    image::use_wide_pixel_loops_for_testing(wide);
    SCOPED_TRACE(wide ? "wide loops" : "plain loops");
    const std::pair<int, int> sizes[] = {{160, 43}, {120, 32}, {97, 50},
                                         {300, 80}, {240, 21}, {53, 64}};
    for (auto [w, h] : sizes) {
      std::string name = "text_lanczos_" + std::to_string(w) + "x" + std::to_string(h) + ".png";
      Image want = image::decode_png(read_fixture(name));
      for (auto f : {PixelFormat::rgb, PixelFormat::bgrx}) {
        Image in = f == PixelFormat::rgb ? text : Image{};
        // r and b are swapped into bgrx order. The fourth byte is whatever reset left there.
        if (f == PixelFormat::bgrx) {  // the same picture as the capture facility hands it out
          in.reset(text.width, text.height, PixelFormat::bgrx);
          for (size_t i = 0, j = 0; i < text.data.size(); i += 3, j += 4) {
            in.data[j] = text.data[i + 2], in.data[j + 1] = text.data[i + 1];
            in.data[j + 2] = text.data[i];
          }
        }
        Image got;
        image::resize_lanczos(in, w, h, got);
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        ASSERT_EQ(got.format, f);
        Diff d = compare(image::to_rgb(got), want);
        // No channel may be off by more than one level, and the mean difference must stay under
        // 0.01.
        EXPECT_LE(d.max, 1) << name;
        EXPECT_LT(d.mean, 0.01) << name;
        // Converted to RGB on the way: the same picture.
        Image rgb;
        // Converting while resizing must give exactly what resizing and then calling to_rgb gives.
        image::resize_lanczos_rgb(in, w, h, rgb);
        ASSERT_EQ(rgb.format, PixelFormat::rgb);
        EXPECT_TRUE(rgb.same_pixels(image::to_rgb(got))) << name;
      }
    }
  }
  image::use_wide_pixel_loops_for_testing(true);
}

TEST(Lanczos, ShrinkingAveragesEveryRowOfAFineGrating) {
  // One-pixel black and white lines shrunk 2x: a filter that keeps a fixed 8x8 neighbourhood
  // picks some lines more than others and the result stripes; this one gives flat grey.
  Image lines;
  lines.reset(64, 64, PixelFormat::rgb);
  for (int y = 0; y < 64; ++y) {
    // The whole stride is filled, padding included, with even rows black and odd rows white.
    std::fill_n(lines.data.begin() + lines.stride * y, lines.stride, y % 2 ? 255 : 0);
  }
  Image half;
  image::resize_lanczos(lines, 32, 32, half);
  for (int y = 3; y < 29; ++y) {
    // The rows near the top and bottom edges are skipped. Byte 40 is the green channel of pixel
    // 13. Shrinking by 2 averages each black/white pair, giving about 128.
    EXPECT_NEAR(half.data[half.stride * y + 40], 128, 2) << y;
  }
}

TEST(Lanczos, ReadsByStrideAndAcceptsItselfAsOutput) {
  Image padded = pattern(50, 40, PixelFormat::bgrx, 12);
  Image tight = pattern(50, 40, PixelFormat::bgrx, 0);
  Image a, b;
  image::resize_lanczos(padded, 33, 27, a);
  image::resize_lanczos(tight, 33, 27, b);
  // Padding must not change the result: only the stride differs between the two inputs.
  EXPECT_TRUE(a.same_pixels(b));
  // The output may be the input image itself.
  image::resize_lanczos(tight, 33, 27, tight);
  EXPECT_TRUE(tight.same_pixels(b));

  Image same;
  // At the same size, the result equals the unpadded pattern, in bgrx or converted to rgb.
  image::resize_lanczos(padded, 50, 40, same);
  EXPECT_TRUE(same.same_pixels(pattern(50, 40, PixelFormat::bgrx, 0)));
  image::resize_lanczos_rgb(padded, 50, 40, same);
  EXPECT_TRUE(same.same_pixels(pattern(50, 40, PixelFormat::rgb, 0)));
  // Only the height changes, so only the vertical pass runs. Its converted output must match the
  // bgrx result passed through to_rgb.
  image::resize_lanczos_rgb(padded, 50, 23, a);  // a vertical pass only, converting
  image::resize_lanczos(pattern(50, 40, PixelFormat::bgrx, 0), 50, 23, b);
  EXPECT_TRUE(a.same_pixels(image::to_rgb(b)));
  // A zero target width and an empty source both throw invalid_argument.
  EXPECT_THROW(image::resize_lanczos(padded, 0, 10, a), std::invalid_argument);
  EXPECT_THROW(image::resize_lanczos(Image{}, 10, 10, a), std::invalid_argument);
}

}  // namespace
}  // namespace tavro_agent
