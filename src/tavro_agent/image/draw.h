#pragma once
/// Drawing on an RGB Image for the action log's target marks and the numbered accessibility
/// marks: outlines, filled boxes, lines, circles, and text in two fonts (OpenCV's Hershey as
/// the default font, and the label font through FreeType). Everything clips to the image.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavro_agent/platform/screen.h"

namespace tavro_agent::image {

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Color&) const = default;
};
/// "#rrggbb" → colour; throws std::invalid_argument on another form.
Color parse_color(std::string_view hex);

// Every function takes an RGB image (std::invalid_argument otherwise).
/// Outline of the rectangle with corners (x1, y1) and (x2, y2) inclusive, `width` pixels
/// inwards.
void draw_rect(platform::Image& img, int x1, int y1, int x2, int y2, Color c, int width);
void fill_rect(platform::Image& img, int x1, int y1, int x2, int y2, Color c);
void draw_line(platform::Image& img, int x1, int y1, int x2, int y2, Color c, int width);
void draw_circle(platform::Image& img, int cx, int cy, int radius, Color c, int width);
/// Text in the default font (Hershey simplex, small), its top-left corner at (x, y).
void draw_default_text(platform::Image& img, std::string_view utf8, int x, int y, Color c);

/// A TrueType font at one pixel size. One thread at a time per instance.
class Font {
 public:
  virtual ~Font() = default;
  /// The rendered advance of `utf8` in pixels.
  virtual int text_width(std::string_view utf8) = 0;
  /// Draws with the top of the em box at y (the label's origin, as Pillow places text).
  virtual void draw(platform::Image& img, std::string_view utf8, int x, int y, Color c) = 0;
};
/// `family` at `pixel_size` (fontconfig's match for the family; "arial.ttf" asks for Arial,
/// whose metric twin is Liberation Sans). Null when no such font can be loaded.
std::unique_ptr<Font> load_font(std::string_view family, int pixel_size);

}  // namespace tavro_agent::image
