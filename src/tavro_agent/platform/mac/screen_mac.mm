// Screen capture on macOS through CoreGraphics: displays in points (the main display first),
// grabs in device pixels (twice the points on a Retina display). Without the Screen Recording
// permission the system hands out only the wallpaper, so the grab fails with a clear error.
#include <CoreGraphics/CoreGraphics.h>

#include <cstring>
#include <vector>

#include "tavro_agent/platform/mac/cf_ref.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

constexpr const char* kNoPermission =
    "macOS no permite capturar la pantalla: activa el permiso de Grabacion de pantalla para el "
    "agente en Ajustes del Sistema -> Privacidad y seguridad -> Grabacion de pantalla y vuelve a "
    "abrirlo.";

using mac::CFRef;

class CgScreen : public Screen {
 public:
  std::vector<Rect> monitors() override {
    uint32_t n = 0;
    CGDirectDisplayID ids[32];
    if (CGGetActiveDisplayList(32, ids, &n) != kCGErrorSuccess || n == 0) {
      throw ScreenError("no se pudieron listar las pantallas");
    }
    CGDirectDisplayID main = CGMainDisplayID();
    std::vector<ListedMonitor> listed;
    for (uint32_t i = 0; i < n; ++i) {
      CGRect b = CGDisplayBounds(ids[i]);
      listed.push_back({{static_cast<int>(b.origin.x), static_cast<int>(b.origin.y),
                         static_cast<int>(b.size.width), static_cast<int>(b.size.height)},
                        ids[i] == main});
    }
    return primary_first(listed);
  }

  void grab(const Rect& area, Image& into) override {
    if (area.width <= 0 || area.height <= 0) throw ScreenError("zona de captura vacia");
    if (!CGPreflightScreenCaptureAccess()) throw ScreenError(kNoPermission);
    CGRect r = CGRectMake(area.left, area.top, area.width, area.height);
    CFRef<CGImageRef> img(CGWindowListCreateImage(r, kCGWindowListOptionOnScreenOnly,
                                                  kCGNullWindowID, kCGWindowImageDefault));
    if (!img.ref) throw ScreenError("captura de pantalla fallida");
    int w = static_cast<int>(CGImageGetWidth(img.ref));
    int h = static_cast<int>(CGImageGetHeight(img.ref));
    into.reset(w, h, PixelFormat::bgrx);
    CFRef<CGColorSpaceRef> space(CGColorSpaceCreateDeviceRGB());
    // Little-endian 32 bits with the alpha byte skipped last in memory order: b, g, r, x.
    CFRef<CGContextRef> ctx(CGBitmapContextCreate(
        into.data.data(), w, h, 8, into.stride, space.ref,
        kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little));
    if (!ctx.ref) throw ScreenError("captura de pantalla fallida");
    CGContextDrawImage(ctx.ref, CGRectMake(0, 0, w, h), img.ref);
  }
};

}  // namespace

std::unique_ptr<Screen> open_native_screen() { return std::make_unique<CgScreen>(); }

// Nothing outlives a screen here.
void release_kept_screen_memory() {}

}  // namespace tavro_agent::platform
