/*
 * Draws on RGB images for marks and labels. Boxes and filled areas are written straight into the
 * pixel buffer. Lines, circles and default-font text go through OpenCV on a matrix header over
 * that same buffer, after coordinates are clipped or rejected so OpenCV's fixed-point maths stays
 * in range. TrueType text finds a font file through fontconfig (cached per family under a mutex),
 * loads it with FreeType and alpha-blends each glyph's coverage bitmap into the buffer. Every
 * public drawing call checks the image before touching pixels.
 */
#include "tavro_agent/image/draw.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>

#include "tavro_agent/base/text.h"
#include "tavro_agent/image/checks.h"

namespace tavro_agent::image {
namespace {

using platform::Image;
using platform::PixelFormat;

void check_rgb(const Image& img) {
  check_image(img);
  if (img.format != PixelFormat::rgb) throw std::invalid_argument("se esperaba una imagen RGB");
}

// The header shares the image's buffer without copying, and it uses the stride as row step so
// padded rows are honoured. Anything OpenCV draws lands in `img.data`.
cv::Mat header(Image& img) {
  return cv::Mat(img.height, img.width, CV_8UC3, img.data.data(), img.stride);
}

// OpenCV writes scalar components by channel index, so red goes to byte 0, matching the RGB buffer
// order.
cv::Scalar scalar(Color c) { return cv::Scalar(c.r, c.g, c.b); }

// OpenCV draws in fixed point (16 fractional bits): coordinates far outside the image would
// overflow, so shapes are brought near the image first.
constexpr int kFar = 1 << 14;
// kFar is 16384, so 20000 counts as far and -16384 does not.
bool far(int v) { return v > kFar || v < -kFar; }

// The segment cut to the image grown by `margin` on every side (Liang-Barsky); nothing when it
// misses that area.
std::optional<std::pair<cv::Point, cv::Point>> clip_segment(const Image& img, int x1, int y1,
                                                            int x2, int y2, int margin) {
  // Example: 100x100 image, margin 0, segment (-50,50)-(150,50). dx=200 gives t0=50/200=0.25 and
  // t1=149/200=0.745. dy=0 leaves both y tests parallel with q≥0. The result is (0,50)-(99,50).
  const double lo_x = -margin, lo_y = -margin;
  const double hi_x = img.width - 1.0 + margin, hi_y = img.height - 1.0 + margin;
  const double dx = double(x2) - x1, dy = double(y2) - y1;
  double t0 = 0, t1 = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x1 - lo_x, hi_x - x1, y1 - lo_y, hi_y - y1};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return std::nullopt;
      continue;
    }
    double t = q[i] / p[i];
    if (p[i] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return std::nullopt;
  }
  // Parameters are turned back into points by rounding to the nearest pixel.
  auto at = [&](double t) {
    return cv::Point(static_cast<int>(std::lround(x1 + t * dx)),
                     static_cast<int>(std::lround(y1 + t * dy)));
  };
  return std::make_pair(at(t0), at(t1));
}

// Alpha-blends a coverage bitmap of `c` with its top-left corner at (x, y).
void blend(Image& img, const uint8_t* cover, int w, int h, int pitch, int x, int y, Color c) {
  // The row and column ranges start past any part above or left of the image and stop at its edge,
  // so a partly visible glyph is cut rather than wrapped. The blend rounds to nearest: a=255 gives
  // exactly c, and a=128, c=255 over 0 gives (32640+127)/255=128.
  for (int row = std::max(0, -y); row < h && y + row < img.height; ++row) {
    uint8_t* dst = img.data.data() + img.stride * static_cast<size_t>(y + row);
    const uint8_t* src = cover + static_cast<ptrdiff_t>(pitch) * row;
    for (int col = std::max(0, -x); col < w && x + col < img.width; ++col) {
      const unsigned a = src[col];
      if (a == 0) continue;
      uint8_t* p = dst + static_cast<size_t>(x + col) * 3;
      p[0] = static_cast<uint8_t>((c.r * a + p[0] * (255 - a) + 127) / 255);
      p[1] = static_cast<uint8_t>((c.g * a + p[1] * (255 - a) + 127) / 255);
      p[2] = static_cast<uint8_t>((c.b * a + p[2] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace

// Hex digits of either case are accepted, so "#FF8000" gives r=255, g=128, b=0. Any length other
// than 7 throws.
Color parse_color(std::string_view hex) {
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (hex.size() != 7 || hex[0] != '#' ||
      std::any_of(hex.begin() + 1, hex.end(), [&](char ch) { return digit(ch) < 0; })) {
    throw std::invalid_argument("color no valido: " + std::string(hex));
  }
  auto byte = [&](size_t i) {
    return static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  };
  return {byte(1), byte(3), byte(5)};
}

// Corners are inclusive and clamped. A box wholly outside leaves x1>x2 or y1>y2 after clamping, so
// nothing is drawn: x1=-5, x2=-1 becomes 0..-1.
void fill_rect(Image& img, int x1, int y1, int x2, int y2, Color c) {
  check_rgb(img);
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, img.width - 1);
  y2 = std::min(y2, img.height - 1);
  for (int y = y1; y <= y2; ++y) {
    uint8_t* p = img.data.data() + img.stride * static_cast<size_t>(y) + size_t(x1) * 3;
    for (int x = x1; x <= x2; ++x, p += 3) p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
}

void draw_rect(Image& img, int x1, int y1, int x2, int y2, Color c, int width) {
  check_rgb(img);
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  if (width <= 0) return;
  // A band wider than half the box fills it.
  const long long bw = std::min<long long>(width, (static_cast<long long>(x2) - x1) / 2 + 1);
  const long long bh = std::min<long long>(width, (static_cast<long long>(y2) - y1) / 2 + 1);
  // Each band ends between its box's corners, so the casts back to int stay in range. The corners
  // are filled twice, which is harmless.
  fill_rect(img, x1, y1, x2, static_cast<int>(y1 + bh - 1), c);  // top
  fill_rect(img, x1, static_cast<int>(y2 - bh + 1), x2, y2, c);  // bottom
  fill_rect(img, x1, y1, static_cast<int>(x1 + bw - 1), y2, c);  // left
  fill_rect(img, static_cast<int>(x2 - bw + 1), y1, x2, y2, c);  // right
}

void draw_line(Image& img, int x1, int y1, int x2, int y2, Color c, int width) {
  check_rgb(img);
  if (width <= 0) return;
  // The clip area grows by width+1 so a thick line's ends beyond the border still cover the edge
  // pixels. At the same time, the points handed to OpenCV stay near the image.
  width = std::min(width, kFar);
  auto seg = clip_segment(img, x1, y1, x2, y2, width + 1);
  if (!seg) return;
  cv::Mat m = header(img);
  cv::line(m, seg->first, seg->second, scalar(c), width, cv::LINE_8);
}

void draw_circle(Image& img, int cx, int cy, int radius, Color c, int width) {
  check_rgb(img);
  if (radius <= 0 || width <= 0) return;
  // Using long long keeps cx±r from overflowing. A circle is skipped when its bounding box misses
  // the image.
  const long long r = radius;
  if (cx + r < 0 || cy + r < 0 || cx - r >= img.width || cy - r >= img.height) return;
  if (r > kFar) return;  // nothing that large is drawn by the marks
  // The outline lies inside the circle of `radius`, as a box's outline lies inside the box.
  width = std::min(width, radius);
  cv::Mat m = header(img);
  // OpenCV centres the stroke on the radius it is given, so shrinking it by half the width keeps
  // the outer edge near `radius`. Radius 10 with width 4 draws at 8, covering about 6..10.
  cv::circle(m, cv::Point(cx, cy), radius - width / 2, scalar(c), width, cv::LINE_8);
}

void draw_default_text(Image& img, std::string_view utf8, int x, int y, Color c) {
  check_rgb(img);
  // The default font has ASCII only: anything else shows as '?'.
  std::string ascii;
  // Each code point outside printable ASCII becomes one '?', so "é" prints "?".
  for (char32_t cp : base::to_u32(base::decode_utf8_lossy(utf8))) {
    ascii += (cp >= 0x20 && cp < 0x7F) ? static_cast<char>(cp) : '?';
  }
  if (ascii.empty()) return;
  constexpr double kScale = 0.45;
  int baseline = 0;
  // getTextSize measures height above the baseline, so the baseline is placed at y + height to put
  // the text's top at y. Text wholly outside the image, or at a far coordinate, is skipped.
  cv::Size size = cv::getTextSize(ascii, cv::FONT_HERSHEY_SIMPLEX, kScale, 1, &baseline);
  if (x >= img.width || y >= img.height || x + size.width < 0 || y + size.height + baseline < 0 ||
      far(x) || far(y)) {
    return;
  }
  cv::Mat m = header(img);
  cv::putText(m, ascii, cv::Point(x, y + size.height), cv::FONT_HERSHEY_SIMPLEX, kScale, scalar(c),
              1, cv::LINE_AA);
}

namespace {

// Guards both the fontconfig calls and the family cache in `match_font`.
std::mutex g_fc_mu;

// fontconfig's best file for a family ("arial.ttf" asks for "arial"); cached per family.
std::optional<std::pair<std::string, int>> match_font(std::string_view family) {
  // A suffix is stripped only when a name remains, so ".ttf" alone is kept as the family.
  std::string name(family);
  for (std::string_view ext : {".ttf", ".otf", ".ttc", ".TTF", ".OTF", ".TTC"}) {
    if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  }
  std::lock_guard lock(g_fc_mu);
  static std::map<std::string, std::optional<std::pair<std::string, int>>> cache;
  // Failed lookups are cached as well, so a missing family is not searched again. The cache never
  // shrinks.
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::optional<std::pair<std::string, int>> found;
  // Each uncached lookup loads and then destroys its own configuration. FC_INDEX picks the face
  // inside a collection file, and it stays 0 when the match has none.
  if (FcConfig* config = FcInitLoadConfigAndFonts()) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        found.emplace(reinterpret_cast<const char*>(file), index);
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
  }
  cache[name] = found;
  return found;
}

class FreeTypeFont : public Font {
 public:
  // The face must be released before its library. Members start null, so a half-finished `open` is
  // cleaned up too.
  ~FreeTypeFont() override {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }

  bool open(const std::string& file, int index, int pixel_size) {
    if (FT_Init_FreeType(&lib_) != 0) return false;
    if (FT_New_Face(lib_, file.c_str(), index, &face_) != 0) return false;
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixel_size)) != 0) return false;
    return true;
  }

  int text_width(std::string_view utf8) override {
    // The pen is in 26.6 fixed point, and adding 32 rounds to the nearest pixel: 650 gives 10, 672
    // gives 11.
    return static_cast<int>((layout(utf8, [](long, FT_GlyphSlot) {}) + 32) >> 6);
  }

  void draw(Image& img, std::string_view utf8, int x, int y, Color c) override {
    check_rgb(img);
    if (far(x) || far(y)) return;
    // The ascender is converted from 26.6 to pixels, putting the top of the em box at y.
    const int baseline = y + static_cast<int>(face_->size->metrics.ascender >> 6);
    layout(utf8, [&](long pen, FT_GlyphSlot g) {
      // A glyph that fails to render, or is not 8-bit grey, is skipped but still advances the pen.
      // bitmap_top counts upward from the baseline, so the bitmap's top row is baseline minus it.
      if (FT_Render_Glyph(g, FT_RENDER_MODE_NORMAL) != 0) return;
      const FT_Bitmap& b = g->bitmap;
      if (b.pixel_mode != FT_PIXEL_MODE_GRAY || !b.buffer) return;
      blend(img, b.buffer, static_cast<int>(b.width), static_cast<int>(b.rows), b.pitch,
            x + static_cast<int>(pen >> 6) + g->bitmap_left, baseline - g->bitmap_top, c);
    });
  }

 private:
  // Walks the glyphs with kerning, handing each loaded glyph and the pen where it starts
  // (26.6 fixed point) to `each`; returns the pen after the last advance.
  template <typename Each>
  long layout(std::string_view utf8, Each each) {
    // Glyph 0 (no mapping) is still loaded and drawn. Kerning needs both neighbours to be nonzero.
    // A glyph that fails to load adds no advance and leaves `previous` unchanged.
    long pen = 0;
    FT_UInt previous = 0;
    const bool kerning = FT_HAS_KERNING(face_);
    for (char32_t cp : base::to_u32(base::decode_utf8_lossy(utf8))) {
      FT_UInt glyph = FT_Get_Char_Index(face_, cp);
      if (kerning && previous && glyph) {
        FT_Vector k;
        if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_DEFAULT, &k) == 0) pen += k.x;
      }
      if (FT_Load_Glyph(face_, glyph, FT_LOAD_DEFAULT) != 0) continue;
      each(pen, face_->glyph);
      pen += face_->glyph->advance.x;
      previous = glyph;
    }
    return pen;
  }

  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace

std::unique_ptr<Font> load_font(std::string_view family, int pixel_size) {
  // Sizes from 1 to 1000 are accepted. A family containing '/' that names a regular file is opened
  // directly as face 0; otherwise fontconfig picks the file. A font that fails to open is freed
  // and null is returned.
  if (pixel_size <= 0 || pixel_size > 1000 || family.empty()) return nullptr;
  std::optional<std::pair<std::string, int>> file;
  std::error_code ec;
  if (family.find('/') != std::string_view::npos &&
      std::filesystem::is_regular_file(std::filesystem::path(family), ec)) {
    file.emplace(std::string(family), 0);  // a font file named by its path
  } else {
    file = match_font(family);
  }
  if (!file) return nullptr;
  auto font = std::make_unique<FreeTypeFont>();
  if (!font->open(file->first, file->second, pixel_size)) return nullptr;
  return font;
}

}  // namespace tavro_agent::image
