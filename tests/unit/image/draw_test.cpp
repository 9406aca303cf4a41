/*
 * Tests the drawing primitives of the image module on small rgb canvases filled with a background
 * colour: outlined and filled boxes, lines, circles, default text, a loaded label font, colour
 * parsing, and the refusal of non-rgb images. Each test draws in red and then checks the pixels.
 * The check is either a per-pixel predicate through expect_mask, or the bounding box of changed
 * pixels through ink. The helpers read pixels by stride at three bytes each, so they only work on
 * rgb images.
 */
#include "tavro_agent/image/draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <string>

namespace tavro_agent {
namespace {

using image::Color;
using platform::Image;
using platform::PixelFormat;

// The background differs from both red and white, so any drawn pixel can be told from an untouched
// one.
constexpr Color kBack{10, 20, 30};
constexpr Color kRed{255, 0, 0};

// Writes kBack into every three-byte group of the buffer that reset allocated, so every pixel
// starts as background.
Image canvas(int w, int h) {
  Image img;
  img.reset(w, h, PixelFormat::rgb);
  for (size_t i = 0; i < img.data.size(); i += 3) {
    img.data[i] = kBack.r, img.data[i + 1] = kBack.g, img.data[i + 2] = kBack.b;
  }
  return img;
}

// No bounds check: x and y must lie inside the image, and the image must be rgb, for the three
// bytes read to be that pixel.
Color at(const Image& img, int x, int y) {
  const uint8_t* p = img.data.data() + img.stride * y + 3 * x;
  return {p[0], p[1], p[2]};
}

// Every pixel of the image against what `want` says it must be: red or untouched.
void expect_mask(const Image& img, const std::function<bool(int, int)>& want,
                 const std::string& what) {
  int wrong = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      // A pixel is wrong when "is red" and "should be red" disagree. wrong is incremented only on
      // a mismatch, and only the first three mismatches get a message, so one bad shape cannot
      // flood the output.
      if ((at(img, x, y) == kRed) != want(x, y) && wrong++ < 3) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " is "
                      << (want(x, y) ? "not red" : "red");
      }
    }
  }
}

// Two corners in either order, both inclusive, plus the outline band width in pixels.
struct Box {
  int x1, y1, x2, y2, width;
};

TEST(Draw, BoxesAreDrawnWhereTheyFallAndClippedAtAndBeyondTheEdges) {
  // Each case gets a fresh 20x15 canvas. The INT_MIN/INT_MAX case checks that clipping never
  // overflows while computing the band.
  const Box cases[] = {
      {2, 3, 10, 12, 2},                        // inside
      {10, 12, 2, 3, 1},                        // corners given the other way round
      {0, 0, 19, 14, 1},                        // on the edges exactly
      {-5, -4, 6, 7, 2},                        // over the top-left corner, negative coordinates
      {15, 10, 30, 40, 3},                      // over the bottom-right corner
      {-100, 5, 100, 8, 1},                     // wider than the image
      {3, 3, 7, 6, 9},                          // a band wider than half the box fills it
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 2},  // bands all outside
      {25, 2, 40, 9, 2},                        // wholly outside
  };
  for (const auto& b : cases) {
    Image img = canvas(20, 15);
    image::draw_rect(img, b.x1, b.y1, b.x2, b.y2, kRed, b.width);
    // long long keeps lx + width and hx - width in the predicate from overflowing when the corners
    // are INT_MIN and INT_MAX.
    const long long lx = std::min(b.x1, b.x2), hx = std::max(b.x1, b.x2);
    const long long ly = std::min(b.y1, b.y2), hy = std::max(b.y1, b.y2);
    std::string what = std::to_string(b.x1) + "," + std::to_string(b.y1) + " " +
                       std::to_string(b.x2) + "," + std::to_string(b.y2);
    expect_mask(
        img,
        [&](int x, int y) {
          bool inside = x >= lx && x <= hx && y >= ly && y <= hy;
          // A pixel is in the band when it is within width of any side. For {3,3,7,6,9}, lx + 9 =
          // 12 is past every x in the box, so every inside pixel counts and the outline fills the
          // box.
          bool band = x < lx + b.width || x > hx - b.width || y < ly + b.width || y > hy - b.width;
          return inside && band;
        },
        "outline " + what);

    Image filled = canvas(20, 15);
    // fill_rect must cover exactly the inclusive box clipped to the image, whatever the corner
    // order.
    image::fill_rect(filled, b.x1, b.y1, b.x2, b.y2, kRed);
    expect_mask(
        filled, [&](int x, int y) { return x >= lx && x <= hx && y >= ly && y <= hy; },
        "fill " + what);
  }
}

TEST(Draw, LinesAndCirclesOfTheTargetMark) {
  // The click mark: a circle of radius 18 with a 4-pixel outline, and 2-pixel cross lines.
  Image img = canvas(80, 80);
  image::draw_circle(img, 40, 40, 18, kRed, 4);
  image::draw_line(img, 10, 40, 70, 40, kRed, 2);
  int on_ring = 0, off_ring = 0;
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 80; ++x) {
      // The line's rows are skipped so that its pixels are not counted against the ring.
      if (std::abs(y - 40) <= 2) continue;  // the line's rows
      double d = std::hypot(x - 40, y - 40);
      bool red = at(img, x, y) == kRed;
      // Red may appear only between distances 13.5 and 19.5 from the centre, and nothing may be
      // missing between 15 and 17.5. This leaves slack at both edges of the ring for rasterising.
      if (d > 19.5 || d < 13.5) off_ring += red;
      if (d > 15 && d < 17.5) on_ring += !red;
    }
  }
  EXPECT_EQ(off_ring, 0) << "red outside the outline";
  EXPECT_EQ(on_ring, 0) << "gaps in the outline";
  // (40,30) is 10 pixels from the centre, well inside the ring, so the circle must not be filled.
  EXPECT_FALSE(at(img, 40, 30) == kRed);
  // Both end points of the line are drawn.
  for (int x = 10; x <= 70; ++x) EXPECT_TRUE(at(img, x, 40) == kRed) << x;
  for (int x : {0, 8, 72, 79}) EXPECT_FALSE(at(img, x, 40) == kRed) << x;
  // Rows 37 and 43 are three rows from the line, beyond a 2-pixel width whichever side it grows
  // to.
  for (int y : {37, 43}) EXPECT_FALSE(at(img, 12, y) == kRed) << y;  // 2 pixels wide only

  // Far outside, across, or partly over an edge: clipped, never wrapped around.
  Image edge = canvas(30, 20);
  // The end points are far beyond both sides, yet every column of row 5 is still covered.
  image::draw_line(edge, -1000000, 5, 1000000, 5, kRed, 1);
  for (int x = 0; x < 30; ++x) EXPECT_TRUE(at(edge, x, 5) == kRed) << x;
  // These three calls lie wholly outside the image or use extreme centres or radii. They must
  // write nothing and must not crash. Only the circle at (-5,10) with radius 8 reaches into the
  // image, up to about column 3.
  image::draw_line(edge, INT_MIN, INT_MIN, INT_MIN + 10, INT_MIN, kRed, 3);
  image::draw_circle(edge, -5, 10, 8, kRed, 2);
  image::draw_circle(edge, INT_MAX, INT_MAX, 18, kRed, 4);
  image::draw_circle(edge, 15, 10, INT_MAX, kRed, 4);
  int red = 0;
  for (int y = 0; y < 20; ++y) {
    // Red off row 5 can only come from the circle over the left edge.
    for (int x = 0; x < 30; ++x) red += at(edge, x, y) == kRed && y != 5;
  }
  EXPECT_GT(red, 0) << "the circle over the left edge";
  // From column 6 on, only row 5 may be red. The left circle ends near column 3, and the other
  // shapes lie far outside.
  for (int y = 0; y < 20; ++y) {
    for (int x = 6; x < 30; ++x) {
      if (y != 5) {
        EXPECT_FALSE(at(edge, x, y) == kRed) << x << "," << y;
      }
    }
  }
}

// The box holding every pixel that differs from the background; empty when none does.
struct Ink {
  // An empty box: x2 = -1 means no differing pixel was found, which is what any() tests.
  int x1 = INT_MAX, y1 = INT_MAX, x2 = -1, y2 = -1;
  bool any() const { return x2 >= 0; }
};
// Scans every pixel and grows the box to take in each one that is not the background colour.
Ink ink(const Image& img, Color back) {
  Ink k;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (at(img, x, y) == back) continue;
      k.x1 = std::min(k.x1, x), k.y1 = std::min(k.y1, y);
      k.x2 = std::max(k.x2, x), k.y2 = std::max(k.y2, y);
    }
  }
  return k;
}

TEST(Draw, DefaultTextStartsAtItsTopLeftCorner) {
  Image img = canvas(160, 40);
  // Text drawn with its top-left at (12,9) must start within a few pixels of that point, be over
  // 50 pixels wide, and end above row 28.
  image::draw_default_text(img, "click 100,20", 12, 9, kRed);
  Ink k = ink(img, kBack);
  ASSERT_TRUE(k.any());
  EXPECT_GE(k.x1, 11);
  EXPECT_LE(k.x1, 14);
  EXPECT_GE(k.y1, 8);
  EXPECT_LE(k.y1, 11);
  EXPECT_GT(k.x2 - k.x1, 50);
  EXPECT_LT(k.y2, 28);

  Image clipped = canvas(40, 20);
  // The first call starts off the image and includes a non-ASCII letter; some of its ink must
  // land. The second call's origin is at the int limits and must simply draw nothing.
  image::draw_default_text(clipped, "drag from 5,5 ñ", -30, -4, kRed);
  image::draw_default_text(clipped, "lejos", INT_MAX, INT_MIN, kRed);
  EXPECT_TRUE(ink(clipped, kBack).any());
}

TEST(Font, LabelFontHasArialMetricsAndDrawsBelowItsOrigin) {
  // A null result means the font could not be loaded; the assertion then ends the test.
  auto font = image::load_font("arial.ttf", 16);
  ASSERT_NE(font, nullptr) << "no font for arial.ttf (fonts-liberation2)";
  // Arial's digits advance 0.556 em: 8.9 pixels at 16.
  EXPECT_EQ(font->text_width(""), 0);
  EXPECT_NEAR(font->text_width("12"), 17.8, 1.0);
  EXPECT_NEAR(font->text_width("120"), 26.7, 1.0);

  Image img = canvas(60, 30);
  const Color white{255, 255, 255};
  font->draw(img, "120", 4, 2, white);
  Ink k = ink(img, kBack);
  ASSERT_TRUE(k.any());
  EXPECT_GE(k.x1, 4);
  // All ink lies between the origin and the origin plus the measured advance width.
  EXPECT_LE(k.x2, 4 + font->text_width("120"));
  // Digits sit on the baseline, about 14 pixels below the top of the em box, and rise 11.
  EXPECT_GE(k.y1, 2 + 2);
  EXPECT_LE(k.y1, 2 + 5);
  EXPECT_GE(k.y2, 2 + 13);
  EXPECT_LE(k.y2, 2 + 15);
  int white_pixels = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 60; ++x) white_pixels += at(img, x, y) == white;
  }
  EXPECT_GT(white_pixels, 15);

  Image edge = canvas(10, 10);
  // The first "88" is partly off the canvas and must leave some ink. The second has an extreme
  // origin and must not crash.
  font->draw(edge, "88", -6, -8, white);  // partly off the image
  font->draw(edge, "88", INT_MIN, INT_MAX, white);
  EXPECT_TRUE(ink(edge, kBack).any());

  // A size of zero and a file that is a PNG rather than a font both give null instead of throwing.
  EXPECT_EQ(image::load_font("arial.ttf", 0), nullptr);
  EXPECT_EQ(image::load_font(std::string(TAVRO_IMAGE_FIXTURES) + "/text.png", 16), nullptr);
}

TEST(Draw, ColoursAndImageKinds) {
  // Accepted form: '#' followed by exactly six hex digits, in either case. Every other form in the
  // list throws invalid_argument.
  EXPECT_EQ(image::parse_color("#ff3b30"), (Color{0xff, 0x3b, 0x30}));
  EXPECT_EQ(image::parse_color("#5AC8FA"), (Color{0x5a, 0xc8, 0xfa}));
  for (const char* bad : {"", "ff3b30", "#ff3b3", "#ff3b300", "#gg0000", "#ff 3b3"}) {
    EXPECT_THROW(image::parse_color(bad), std::invalid_argument) << bad;
  }
  Image bgrx;
  bgrx.reset(4, 4, PixelFormat::bgrx);
  // The drawing functions refuse a bgrx image with invalid_argument rather than writing rgb
  // triples into it.
  EXPECT_THROW(image::fill_rect(bgrx, 0, 0, 1, 1, kRed), std::invalid_argument);
  EXPECT_THROW(image::draw_default_text(bgrx, "x", 0, 0, kRed), std::invalid_argument);
}

}  // namespace
}  // namespace tavro_agent
