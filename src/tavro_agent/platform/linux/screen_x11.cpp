// Screen capture on X11: monitors from RandR 1.5, grabs of the root window through MIT-SHM
// (XShmGetImage into a segment kept between grabs of the same size), or XGetImage where the
// server has no shared memory for us (a remote display, the extension switched off). DAMAGE
// tells whether anything was drawn since the last grab, so an unchanged screen costs no grab.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tavro_agent/platform/linux/x11_connection.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

// Copies an XImage into `into` as bgrx: whole rows for the usual 32-bit little-endian layout,
// pixel by pixel through the visual's masks otherwise.
void copy_image(XImage* img, Image& into) {
  into.reset(img->width, img->height, PixelFormat::bgrx);
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
                      img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                      img->blue_mask == 0xFF;
  for (int y = 0; y < img->height; ++y) {
    uint8_t* d = into.data.data() + into.stride * static_cast<size_t>(y);
    if (direct) {
      std::memcpy(d, img->data + static_cast<size_t>(img->bytes_per_line) * y, into.stride);
      continue;
    }
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
      if (mask == 0) return 0;
      int shift = 0;
      while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      unsigned long v = (pixel >> shift) & mask;
      return static_cast<uint8_t>(v * 255 / mask);
    };
    for (int x = 0; x < img->width; ++x, d += 4) {
      unsigned long p = XGetPixel(img, x, y);
      d[0] = channel(p, img->blue_mask);
      d[1] = channel(p, img->green_mask);
      d[2] = channel(p, img->red_mask);
      d[3] = 0;
    }
  }
}

// One segment outlives the screen that made it: every screenshot opens a screen of its own,
// and a fresh segment the size of a 4K grab (33 MB) cost fifty times the grab itself (the
// server and we each fault in every page). The next screen needing the same size attaches it
// to its own connection; Linux lets a segment already marked for removal be attached again.
struct ParkedSegment {
  std::mutex mu;
  int shmid = -1;
  char* addr = nullptr;
  size_t size = 0;
};
ParkedSegment& parked() {
  static ParkedSegment* p = new ParkedSegment;  // never destroyed: screens may close at exit
  return *p;
}

bool take_parked(size_t size, int& shmid, char*& addr) {
  ParkedSegment& p = parked();
  std::lock_guard lock(p.mu);
  if (!p.addr || p.size != size) return false;
  shmid = p.shmid;
  addr = p.addr;
  p.shmid = -1;
  p.addr = nullptr;
  p.size = 0;
  return true;
}

void park(int shmid, char* addr, size_t size) {
  ParkedSegment& p = parked();
  std::lock_guard lock(p.mu);
  if (p.addr) shmdt(p.addr);  // the older one goes
  p.shmid = shmid;
  p.addr = addr;
  p.size = size;
}

class X11Screen : public Screen {
 public:
  X11Screen() { connect(); }
  ~X11Screen() override { drop_shm(); }

  std::vector<Rect> monitors() override {
    ensure();
    conn_->clear_error();
    std::vector<Rect> list = x11::monitors(conn_->display());
    fail_if(conn_->failure(false));
    return list;
  }

  void grab(const Rect& area, Image& into) override {
    ensure();
    Display* dpy = conn_->display();
    int s = DefaultScreen(dpy);
    int sw = DisplayWidth(dpy, s), sh = DisplayHeight(dpy, s);
    if (area.width <= 0 || area.height <= 0 || area.left < 0 || area.top < 0 ||
        area.left + area.width > sw || area.top + area.height > sh) {
      throw ScreenError("zona de captura fuera de la pantalla (" + std::to_string(area.left) +
                        "," + std::to_string(area.top) + " " + std::to_string(area.width) + "x" +
                        std::to_string(area.height) + ")");
    }
    conn_->clear_error();
    forget_damage();
    last_area_.reset();
    if (shm_usable_ && shm_grab(area, into)) {
      last_area_ = area;
      return;
    }
    XImage* img = XGetImage(dpy, conn_->root(), area.left, area.top,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                            AllPlanes, ZPixmap);
    std::string failure = conn_->failure(false);
    if (!img) fail_if(failure.empty() ? "no se pudo leer la pantalla" : failure);
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> owned(img, destroy);
    fail_if(failure);
    copy_image(img, into);
    last_area_ = area;
  }

  bool unchanged_since_grab(const Rect& area) override {
    if (!damage_ || !conn_ || conn_->lost() || !last_area_ || !(*last_area_ == area)) return false;
    Display* dpy = conn_->display();
    conn_->clear_error();
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damage_event_) drawn_ = true;
    }
    if (!conn_->failure(false).empty()) return false;
    return !drawn_;
  }

 private:
  // Empties the damage region before a grab: what is drawn from here on, during the grab
  // included, reports itself, so a change is never missed (at worst grabbed twice).
  void forget_damage() {
    if (!damage_) return;
    Display* dpy = conn_->display();
    XDamageSubtract(dpy, damage_, None, None);
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
    drawn_ = false;
  }

  void connect() {
    drop_shm();
    conn_.reset();
    try {
      conn_ = std::make_unique<x11::Connection>();
    } catch (const std::runtime_error& e) {
      throw ScreenError(e.what());
    }
    shm_usable_ = XShmQueryExtension(conn_->display());
    damage_ = 0;
    last_area_.reset();
    int event_base = 0, error_base = 0;
    if (XDamageQueryExtension(conn_->display(), &event_base, &error_base)) {
      damage_ = XDamageCreate(conn_->display(), conn_->root(), XDamageReportNonEmpty);
      damage_event_ = event_base + XDamageNotify;
      if (!conn_->failure(true).empty()) damage_ = 0;
    }
  }

  void ensure() {
    if (!conn_ || conn_->lost()) connect();
  }

  void fail_if(const std::string& failure) {
    if (failure.empty()) return;
    if (conn_ && conn_->lost()) {
      // The server is gone: nothing to detach on its side.
      shm_detach_on_drop_ = false;
    }
    throw ScreenError("captura de pantalla: " + failure);
  }

  // True when the grab went through shared memory; false (and shared memory off for this
  // connection) when the server refused to attach the segment.
  bool shm_grab(const Rect& area, Image& into) {
    Display* dpy = conn_->display();
    if (!shm_image_ || shm_image_->width != area.width || shm_image_->height != area.height) {
      drop_shm();
      int s = DefaultScreen(dpy);
      shm_image_ = XShmCreateImage(dpy, DefaultVisual(dpy, s), DefaultDepth(dpy, s), ZPixmap,
                                   nullptr, &shm_, area.width, area.height);
      if (!shm_image_) return shm_off();
      const size_t size = static_cast<size_t>(shm_image_->bytes_per_line) * shm_image_->height;
      const bool reused = take_parked(size, shm_.shmid, shm_.shmaddr);
      if (reused) {
        shm_image_->data = shm_.shmaddr;
      } else {
        shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return shm_off();
        shm_.shmaddr = shm_image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
          shm_.shmaddr = shm_image_->data = nullptr;
          return shm_off();
        }
      }
      shm_.readOnly = False;
      bool attached = XShmAttach(dpy, &shm_);
      std::string failure = conn_->failure(true);
      // Marked for removal now: the segment goes once both sides have detached.
      if (!reused) shmctl(shm_.shmid, IPC_RMID, nullptr);
      if (conn_->lost()) fail_if(failure);
      if (!attached || !failure.empty()) {
        // A server that will not take a segment marked for removal gets a fresh one.
        if (reused) {
          drop_shm();
          conn_->clear_error();
          return shm_grab(area, into);
        }
        return shm_off();
      }
      shm_detach_on_drop_ = true;
      shm_size_ = size;
    }
    bool ok = XShmGetImage(dpy, conn_->root(), shm_image_, area.left, area.top, AllPlanes);
    std::string failure = conn_->failure(false);
    if (!ok && failure.empty()) failure = "no se pudo leer la pantalla";
    fail_if(failure);
    copy_image(shm_image_, into);
    return true;
  }

  bool shm_off() {
    drop_shm();
    shm_usable_ = false;
    conn_->clear_error();
    return false;
  }

  void drop_shm() {
    if (shm_detach_on_drop_ && conn_ && !conn_->lost()) {
      XShmDetach(conn_->display(), &shm_);
      XSync(conn_->display(), False);
    }
    shm_detach_on_drop_ = false;
    if (shm_.shmaddr && shm_size_ > 0) {
      park(shm_.shmid, shm_.shmaddr, shm_size_);
    } else if (shm_.shmaddr) {
      shmdt(shm_.shmaddr);
    }
    shm_size_ = 0;
    if (shm_image_) {
      shm_image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(shm_image_);
    }
    shm_image_ = nullptr;
    shm_ = XShmSegmentInfo{};
    shm_.shmid = -1;
  }

  std::unique_ptr<x11::Connection> conn_;
  Damage damage_ = 0;  // freed with the connection
  int damage_event_ = 0;
  bool drawn_ = true;
  std::optional<Rect> last_area_;
  bool shm_usable_ = false;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  bool shm_detach_on_drop_ = false;
  size_t shm_size_ = 0;  // set once the server has the segment: then it is parked, not freed
};

}  // namespace

std::unique_ptr<Screen> open_native_screen() { return std::make_unique<X11Screen>(); }

void release_kept_screen_memory() {
  ParkedSegment& p = parked();
  std::lock_guard lock(p.mu);
  if (p.addr) shmdt(p.addr);
  p.shmid = -1;
  p.addr = nullptr;
  p.size = 0;
}

}  // namespace tavro_agent::platform
