// x_probe: a window of known colours that prints the input it receives, for tests on Xvfb.
//
//   x_probe [--geometry WxH+X+Y] [--color RRGGBB] [--busy MS]
//
// Without --geometry the window covers the root window; without --color it is painted in four
// quadrants: top-left red ff0000, top-right green 00ff00, bottom-left blue 0000ff, bottom-right
// yellow ffff00 (split at width/2 and height/2 of the window). It takes the keyboard focus and
// prints one line per event on standard output, flushed at once:
//   ready <window id>                     once mapped and painted
//   button_press <x_root> <y_root> <button>, button_release ... (same members)
//   motion <x_root> <y_root>
//   key_press <keysym name> <text>        text: the UTF-8 the key gives (may be empty)
//   key_release <keysym name>
// With --busy it plays a client too busy to keep up: once ready, each time it has handled all
// the events that came it sleeps MS milliseconds before it reads the next ones.
// It runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a key: what XLookupString gives (Latin-1, made UTF-8), or for keysyms beyond
// Latin-1 the character the keysym stands for.
std::string key_text(XKeyEvent* e, KeySym* sym) {
  char buf[32];
  int n = XLookupString(e, buf, sizeof buf, sym, nullptr);
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c >= 0x20 && c != 0x7F) append_utf8(out, c);
  }
  if (*sym == NoSymbol) {
    // Xlib's copy of the keymap sometimes misses the first change after the start: the key
    // is looked up as the server has it now, which is what a late client sees anyway.
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(e->display, static_cast<KeyCode>(e->keycode), 1, &per);
    if (syms) {
      *sym = syms[0];
      XFree(syms);
    }
    if (*sym >= 0x20 && *sym < 0x100 && *sym != 0x7F) append_utf8(out, *sym);
  }
  if (out.empty() && n == 0) {
    if ((*sym & 0xFF000000) == 0x01000000) append_utf8(out, *sym & 0x00FFFFFF);
    if (*sym == XK_EuroSign) append_utf8(out, 0x20AC);
  }
  return out;
}

unsigned long pixel(Display* dpy, unsigned rgb) {
  XColor c{};
  c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
  c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
  c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
  return c.pixel;
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_probe: no display\n");
    return 2;
  }
  int scr = DefaultScreen(dpy);
  int x = 0, y = 0;
  unsigned w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  long color = -1;
  long busy_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--geometry") == 0) {
      XParseGeometry(argv[i + 1], &x, &y, &w, &h);
    } else if (std::strcmp(argv[i], "--color") == 0) {
      color = std::strtol(argv[i + 1], nullptr, 16);
    } else if (std::strcmp(argv[i], "--busy") == 0) {
      busy_ms = std::strtol(argv[i + 1], nullptr, 10);
    }
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager moves or decorates it
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                     KeyReleaseMask | PointerMotionMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, scr), x, y, w, h, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const unsigned quadrant[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
  unsigned long pixels[4];
  for (int i = 0; i < 4; ++i) pixels[i] = pixel(dpy, color >= 0 ? color : quadrant[i]);
  XMapRaised(dpy, win);

  auto paint = [&] {
    unsigned hw = w / 2, hh = h / 2;
    const int xs[4] = {0, int(hw), 0, int(hw)}, ys[4] = {0, 0, int(hh), int(hh)};
    const unsigned ws[4] = {hw, w - hw, hw, w - hw}, hs[4] = {hh, hh, h - hh, h - hh};
    for (int i = 0; i < 4; ++i) {
      XSetForeground(dpy, gc, pixels[i]);
      XFillRectangle(dpy, win, gc, xs[i], ys[i], ws[i], hs[i]);
    }
    XSync(dpy, False);
  };

  bool ready = false;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) paint();
        if (!ready) {
          XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
          XSync(dpy, False);
          std::printf("ready %lu\n", win);
          ready = true;
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s %d %d %u\n", ev.type == ButtonPress ? "button_press" : "button_release",
                    ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.button);
        break;
      case MotionNotify:
        std::printf("motion %d %d\n", ev.xmotion.x_root, ev.xmotion.y_root);
        break;
      case KeyPress: {
        KeySym sym = NoSymbol;
        std::string text = key_text(&ev.xkey, &sym);
        const char* name = XKeysymToString(sym);
        std::printf("key_press %s %s\n", name ? name : "NoSymbol", text.c_str());
        break;
      }
      case KeyRelease: {
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        const char* name = XKeysymToString(sym);
        std::printf("key_release %s\n", name ? name : "NoSymbol");
        break;
      }
      case MappingNotify:
        // Typing tools remap a spare keycode for characters the layout lacks.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      default:
        break;
    }
    std::fflush(stdout);
    if (ready && busy_ms > 0 && XPending(dpy) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
    }
  }
}
