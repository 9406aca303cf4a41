// The PNG the model gets, against Pillow's save(format="PNG", compress_level=9) on the same RGB
// bytes, timed inside Python (Debian's /usr/bin/python3 with python3-pil), on three images
// made here: an interface at 1920x1080, the 2560x1440 image of a 3840x2160 interface (the
// 2x one shrunk with our Lanczos, as the capture does), and a photo-like one. Prints per
// image the time ratio (goal <= 0.8) and the bytes ratio (goal <= 1.0), the fast level's
// figures, and the Lanczos shrink against Pillow's resize(LANCZOS).
//   png_bench [--explore]   --explore also prints a table of libpng settings per image
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavro_agent/image/draw.h"
#include "tavro_agent/image/image.h"

namespace {

namespace fs = std::filesystem;
using tavro_agent::platform::Image;
using tavro_agent::platform::PixelFormat;
namespace image = tavro_agent::image;
using image::Color;

// Word printed after each goal check.
const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

// No warm-up run. The median is the third of 5 runs or the second of 3.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// ---- the images --------------------------------------------------------------------------

const char* kWords[] = {"Archivo",
                        "Editar",
                        "Ver",
                        "Herramientas",
                        "Ayuda",
                        "Aceptar",
                        "Cancelar",
                        "Aplicar",
                        "Configuracion",
                        "Red",
                        "Usuarios",
                        "Impresoras",
                        "Servicios",
                        "Estado",
                        "Conectado",
                        "192.168.1.20",
                        "C:\\Windows\\System32",
                        "Actualizar",
                        "12:45",
                        "Informe de diagnostico",
                        "Memoria 63 %",
                        "Disco 218 GB libres"};

// A desktop with windows, title bars, menus, lists, buttons and text at `scale` (1 or 2),
// the kind of screen a support session looks at.
Image photo_image(int w, int h, unsigned seed);

// The same seed always draws the same picture. With photo_wallpaper, photo_image with that seed
// gives the background instead of the gradient.
Image interface_image(int w, int h, int scale, unsigned seed, bool photo_wallpaper = false) {
  std::mt19937 rng(seed);
  // Returns a value from 0 to n - 1; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Image img;
  if (photo_wallpaper) {
    img = photo_image(w, h, seed);
  } else {  // a soft vertical gradient
    // Each channel rises with y: from (20, 60, 110) at the top towards (50, 110, 170) at the
    // bottom, and blue gains up to 10 more across x.
    img.reset(w, h, PixelFormat::rgb);
    for (int y = 0; y < h; ++y) {
      // Rows are reached through stride, and each pixel takes 3 bytes.
      uint8_t* row = img.data.data() + img.stride * y;
      for (int x = 0; x < w; ++x) {
        row[3 * x] = static_cast<uint8_t>(20 + 30 * y / h);
        row[3 * x + 1] = static_cast<uint8_t>(60 + 50 * y / h);
        row[3 * x + 2] = static_cast<uint8_t>(110 + 60 * y / h + 10 * x / w);
      }
    }
  }
  // A font that fails to load is null; text then uses the built-in drawing and menu spacing uses
  // 50 pixels.
  auto text_font = image::load_font("arial.ttf", 12 * scale);
  auto title_font = image::load_font("arial.ttf", 14 * scale);
  auto text = [&](image::Font* f, const std::string& s, int x, int y, Color c) {
    if (f) {
      f->draw(img, s, x, y, c);
    } else {
      image::draw_default_text(img, s, x, y, c);
    }
  };
  // Every size below is multiplied by s, so at scale 2 the shapes and text are twice as large.
  const int s = scale;
  // Task bar.
  image::fill_rect(img, 0, h - 40 * s, w - 1, h - 1, {32, 32, 36});
  // Nine icons 28*s wide, one every 48*s, each a different colour.
  for (int i = 0; i < 9; ++i) {
    image::fill_rect(img, 12 * s + i * 48 * s, h - 34 * s, 12 * s + i * 48 * s + 28 * s, h - 8 * s,
                     {Color{uint8_t(60 + 20 * i), 120, uint8_t(200 - 15 * i)}});
  }
  text(text_font.get(), "12:45", w - 60 * s, h - 30 * s, {240, 240, 240});
  // Windows, back to front.
  for (int win = 0; win < 5; ++win) {
    // Windows from 360 to 859 by 260 to 639 units of s. std::max(1, ...) keeps pick's modulus
    // positive when a window is wider or taller than the room left.
    int ww = (360 + pick(500)) * s, wh = (260 + pick(380)) * s;
    int x = pick(std::max(1, w - ww)), y = pick(std::max(1, h - 40 * s - wh));
    image::fill_rect(img, x, y, x + ww, y + wh, {250, 250, 250});
    image::draw_rect(img, x, y, x + ww, y + wh, {180, 180, 180}, s);
    image::fill_rect(img, x, y, x + ww, y + 30 * s, {243, 243, 243});
    text(title_font.get(), std::string(kWords[pick(22)]) + " - Panel de control", x + 10 * s,
         y + 7 * s, {20, 20, 20});
    // Three caption buttons from the right edge, the rightmost in red.
    for (int b = 0; b < 3; ++b) {
      image::fill_rect(img, x + ww - (b + 1) * 40 * s, y, x + ww - b * 40 * s - s, y + 30 * s,
                       b == 0 ? Color{232, 17, 35} : Color{235, 235, 235});
    }
    // Menu bar.
    int mx = x + 8 * s;
    for (int m = 0; m < 5; ++m) {
      text(text_font.get(), kWords[m], mx, y + 36 * s, {30, 30, 30});
      // Advances by the drawn word's width plus a 16*s gap.
      mx += (text_font ? text_font->text_width(kWords[m]) : 50) + 16 * s;
    }
    // Side list and a table of rows.
    image::fill_rect(img, x + s, y + 56 * s, x + 150 * s, y + wh - s, {238, 242, 247});
    // One row every 22*s, ending 40*s above the bottom to leave room for the buttons.
    for (int r = 0; y + 62 * s + r * 22 * s < y + wh - 40 * s; ++r) {
      int ry = y + 62 * s + r * 22 * s;
      // Row 2 gets a selection band.
      if (r == 2)
        image::fill_rect(img, x + s, ry - 2 * s, x + 150 * s, ry + 18 * s, {204, 228, 247});
      text(text_font.get(), kWords[(r + win) % 22], x + 12 * s, ry, {40, 40, 40});
      // Odd rows get a light stripe across the table.
      if (r % 2)
        image::fill_rect(img, x + 152 * s, ry - 2 * s, x + ww - s, ry + 18 * s, {246, 246, 246});
      text(text_font.get(), kWords[pick(22)], x + 160 * s, ry, {20, 20, 20});
      text(text_font.get(), kWords[pick(22)], x + 160 * s + ww / 3, ry, {90, 90, 90});
    }
    // Buttons.
    for (int b = 0; b < 2; ++b) {
      // Two 88*s wide buttons from the right, 100*s apart; the first is blue.
      int bx = x + ww - (b + 1) * 100 * s - 10 * s, by = y + wh - 34 * s;
      image::fill_rect(img, bx, by, bx + 88 * s, by + 26 * s,
                       b == 0 ? Color{0, 103, 192} : Color{253, 253, 253});
      image::draw_rect(img, bx, by, bx + 88 * s, by + 26 * s, {160, 160, 160}, s);
      text(text_font.get(), b == 0 ? "Aceptar" : "Cancelar", bx + 18 * s, by + 6 * s,
           b == 0 ? Color{255, 255, 255} : Color{0, 0, 0});
    }
  }
  return img;
}

// Panels filled edge to edge with lines of small text, as a mail or log window is.
Image text_panels_image(int w, int h, int scale) {
  // A 4 by 4 grid of panels, each w/4 by h/4, so 960 by 540 at 3840x2160.
  Image img;
  img.reset(w, h, PixelFormat::rgb);
  image::fill_rect(img, 0, 0, w - 1, h - 1, {240, 240, 240});
  auto font = image::load_font("arial.ttf", 11 * scale);
  const Color panels[] = {{255, 255, 255}, {221, 230, 240}, {45, 62, 80}, {250, 250, 250}};
  const Color ink[] = {{32, 32, 32}, {26, 75, 140}, {255, 255, 255}, {80, 80, 80}};
  const int pw = w / 4, ph = h / 4;
  // The bounds keep every panel whole; any strip left when w or h is not a multiple of 4 keeps the
  // background.
  for (int py = 0; py + ph <= h; py += ph) {
    for (int px = 0; px + pw <= w; px += pw) {
      // k moves one step per panel along rows and columns, cycling through the four colour pairs.
      int k = (px / pw + py / ph) % 4;
      image::fill_rect(img, px + 4 * scale, py + 4 * scale, px + pw - 4 * scale,
                       py + ph - 4 * scale, panels[k]);
      for (int line = 0; 15 + line * 8 * scale < ph - 8 * scale; ++line) {
        std::string text = "Configuracion de la cuenta de correo " + std::to_string(line * 7 + k) +
                           ": servidor imap.ejemplo.es, puerto 993, SSL/TLS";
        int y = py + 10 * scale + line * 8 * scale;
        if (font) {
          font->draw(img, text, px + 10 * scale, y, ink[k]);
        } else {
          image::draw_default_text(img, text, px + 10 * scale, y, ink[k]);
        }
      }
    }
  }
  return img;
}

// Smooth shapes, soft shading and sensor noise: what a photo on screen compresses like.
Image photo_image(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  // Gaussian noise with a standard deviation of 3 is added to each channel.
  std::normal_distribution<double> noise(0, 3.0);
  Image img;
  img.reset(w, h, PixelFormat::rgb);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.data.data() + img.stride * y;
    for (int x = 0; x < w; ++x) {
      double u = double(x) / w, v = double(y) / h;
      // Sums of sines and cosines give smooth bands; the clamp keeps base plus noise within
      // 0..255.
      double base[3] = {
          120 + 70 * std::sin(6.0 * u + 2.0 * std::sin(5.0 * v)) + 30 * std::cos(11 * v),
          110 + 60 * std::sin(4.0 * v + 3.0 * u) * std::cos(3.0 * u),
          100 + 80 * std::cos(7.0 * u * v + 1.5) + 20 * std::sin(23 * u),
      };
      for (int c = 0; c < 3; ++c) {
        row[3 * x + c] = static_cast<uint8_t>(std::clamp(base[c] + noise(rng), 0.0, 255.0));
      }
    }
  }
  return img;
}

// ---- Pillow ------------------------------------------------------------------------------

const char* kPillowSave = R"(
import io, sys, time
from PIL import Image
path, w, h, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
im = Image.frombytes("RGB", (w, h), open(path, "rb").read())
times = []
for _ in range(runs):
    b = io.BytesIO()
    t = time.perf_counter()
    im.save(b, format="PNG", compress_level=9)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2], b.tell())
)";

// Writes the result to path + ".out" so main can compare it byte by byte. It prints 0 as the byte
// figure so the same two-number parse in run_python works.
const char* kPillowResize = R"(
import sys, time
from PIL import Image
path, w, h, ow, oh, runs = sys.argv[1], *map(int, sys.argv[2:7])
im = Image.frombytes("RGB", (w, h), open(path, "rb").read())
times = []
for _ in range(runs):
    t = time.perf_counter()
    out = im.resize((ow, oh), Image.LANCZOS)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
open(path + ".out", "wb").write(out.tobytes())
print(times[len(times) // 2], 0)
)";

// -1 means the script did not run or printed something else.
struct Figures {
  double ms = -1;
  double bytes = -1;
};

Figures run_python(const char* script, const std::vector<std::string>& args) {
  std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // Script and arguments go in single quotes, which works because the scripts use only double
  // quotes and the arguments are paths and numbers.
  std::string cmd = py + " -c '" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  Figures f;
  // pclose runs on every return, closing the pipe and waiting for Python.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return f;
  // Any failed parse puts both figures back to -1.
  if (std::fscanf(p.get(), "%lf %lf", &f.ms, &f.bytes) != 2) f = {};
  return f;
}

// Writes width*3 bytes per row and leaves out the stride, giving the packed rows
// Image.frombytes("RGB") reads.
std::string write_raw(const Image& rgb, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (int y = 0; y < rgb.height; ++y) {
    out.write(reinterpret_cast<const char*>(rgb.data.data() + rgb.stride * y), rgb.width * 3);
  }
  return path.string();
}

// Times each combination of filter, zlib strategy and level over 3 runs and prints a row of time
// and size for each.
void explore(const Image& img) {
  struct Named {
    const char* name;
    int value;
  };
  const Named filters[] = {{"none", PNG_FILTER_NONE},
                           {"sub", PNG_FILTER_SUB},
                           {"up", PNG_FILTER_UP},
                           {"paeth", PNG_FILTER_PAETH},
                           {"all", PNG_ALL_FILTERS}};
  const Named strategies[] = {
      {"default", Z_DEFAULT_STRATEGY}, {"filtered", Z_FILTERED}, {"rle", Z_RLE}};
  std::printf("  %-6s %-9s %5s %9s %10s\n", "filter", "strategy", "zlib", "ms", "bytes");
  for (const auto& f : filters) {
    for (const auto& s : strategies) {
      for (int level : {1, 3, 6, 9}) {
        if (s.value == Z_RLE && level != 1 && level != 6) continue;  // RLE ignores the level
        // Fields in the order level, filter, strategy.
        image::PngSettings set{level, f.value, s.value};
        std::string png;
        double ms = median_ms(3, [&] { png = image::encode_png(img, set); });
        std::printf("  %-6s %-9s %5d %9.1f %10zu\n", f.name, s.name, level, ms, png.size());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool exploring = argc > 1 && std::string(argv[1]) == "--explore";
  const int runs = 5;
  fs::path dir = fs::temp_directory_path() / ("png_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::printf("making the images...\n");
  // big is drawn once at scale 2; it gives the shrunk case and is used again for the resize timing
  // at the end.
  Image big = interface_image(3840, 2160, 2, 7);
  Image shrunk, dense;
  image::resize_lanczos(big, 2560, 1440, shrunk);
  image::resize_lanczos(text_panels_image(3840, 2160, 2), 2560, 1440, dense);
  struct Case {
    const char* name;
    Image img;
  } cases[] = {
      {"interface 1920x1080", interface_image(1920, 1080, 1, 3)},
      {"3840x2160 shown at 2560x1440", std::move(shrunk)},
      {"photo-like 1920x1080", photo_image(1920, 1080, 11)},
      // Beyond the three: windows over a photograph, the case between the two kinds, and
      // text edge to edge at 3840x2160 shown at 2560x1440.
      {"interface over a photo 1920x1080", interface_image(1920, 1080, 1, 5, true)},
      {"text panels 3840x2160 shown at 2560x1440", std::move(dense)},
  };

  bool all_met = true;
  for (auto& c : cases) {
    // Every case overwrites the same raw file before Pillow reads it.
    std::string raw = write_raw(c.img, dir / "image.rgb");
    Figures pil = run_python(kPillowSave,
                             {raw, std::to_string(c.img.width), std::to_string(c.img.height), "5"});
    std::string png, fast;
    // Only the small level is held to the goals; the fast level's figures are printed for
    // comparison.
    double ours = median_ms(runs, [&] { png = image::encode_png(c.img, image::PngLevel::small); });
    double fast_ms =
        median_ms(runs, [&] { fast = image::encode_png(c.img, image::PngLevel::fast); });
    std::printf("%s (flat share %.2f): ours %.1f ms %zu bytes; fast level %.1f ms %zu bytes\n",
                c.name, image::flat_share(c.img), ours, png.size(), fast_ms, fast.size());
    if (pil.ms < 0) {
      std::printf("  pillow did not run (python3-pil missing?)\n");
      all_met = false;
      continue;
    }
    // A bytes ratio below 1 means our PNG is smaller.
    double tr = ours / pil.ms, br = double(png.size()) / pil.bytes;
    std::printf("  pillow compress_level=9: %.1f ms %.0f bytes\n", pil.ms, pil.bytes);
    std::printf("  time: ours / pillow = %.3f (goal <= 0.8: %s)\n", tr, verdict(tr <= 0.8));
    std::printf("  bytes: ours / pillow = %.3f (goal <= 1.0: %s)\n", br, verdict(br <= 1.0));
    // One missed goal, or a case where Pillow did not run, makes the last line say NOT all met.
    all_met = all_met && tr <= 0.8 && br <= 1.0;
    if (exploring) explore(c.img);
  }

  // The capture's shrink of a 4K screen, against Pillow's on the same bytes.
  std::string raw = write_raw(big, dir / "big.rgb");
  Figures pil = run_python(kPillowResize, {raw, "3840", "2160", "2560", "1440", "5"});
  Image out;
  double ours = median_ms(runs, [&] { image::resize_lanczos(big, 2560, 1440, out); });
  std::printf("lanczos 3840x2160 -> 2560x1440: ours %.1f ms", ours);
  if (pil.ms > 0) {
    std::ifstream in(raw + ".out", std::ios::binary);
    std::vector<char> want((std::istreambuf_iterator<char>(in)), {});
    int max_diff = 0;
    // Compares up to the shorter of the two buffers; 0 means our bytes equal Pillow's.
    for (size_t i = 0; i < want.size() && i < out.data.size(); ++i) {
      max_diff = std::max(max_diff, std::abs(int(uint8_t(want[i])) - int(out.data[i])));
    }
    std::printf(", pillow %.1f ms: ratio %.3f; largest difference %d\n", pil.ms, ours / pil.ms,
                max_diff);
  } else {
    std::printf(", pillow did not run\n");
  }
  fs::remove_all(dir);
  std::printf("png goals: %s\n", all_met ? "all met" : "NOT all met");
  // Returns 0 even when goals are missed; the outcome is only in the printed line.
  return 0;
}
