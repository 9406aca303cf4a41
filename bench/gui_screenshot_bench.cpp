// gui_screenshot on a private 3840x2160 Xvfb against Pillow doing the same work, in one run:
//  - time: the median of one gui_screenshot (grab, Lanczos to 2560x1440, PNG for the model,
//    Base64, the copy in the action log) against Pillow's ImageGrab.grab(xdisplay=...),
//    resize(LANCZOS) and save(PNG, compress_level=9), timed inside Python; goal <= 0.8;
//  - memory: resident size after 200 screenshots against after 10; goal within 5 MB.
// The screen shows a UI-like picture (text on panels) so that the PNG has real work.
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_xvfb.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_session.h"

namespace fs = std::filesystem;
using tavro_agent::base::Json;

namespace {

using bench::Xvfb;

// Panels of text in a few colours over the whole screen, kept while the connection is open.
Display* paint_ui(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  int s = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, 3840, 2160, 0, 0, 0xf0f0f0);
  XSetWindowAttributes a;
  a.override_redirect = True;
  XChangeWindowAttributes(d, w, CWOverrideRedirect, &a);
  XMapRaised(d, w);
  XSync(d, False);
  GC gc = XCreateGC(d, w, 0, nullptr);
  const unsigned long panels[] = {0xffffff, 0xdde6f0, 0x2d3e50, 0xfafafa};
  const unsigned long ink[] = {0x202020, 0x1a4b8c, 0xffffff, 0x505050};
  for (int py = 0; py < 2160; py += 540) {
    for (int px = 0; px < 3840; px += 960) {
      int k = (px / 960 + py / 540) % 4;
      XSetForeground(d, gc, panels[k]);
      XFillRectangle(d, w, gc, px + 8, py + 8, 944, 524);
      XSetForeground(d, gc, ink[k]);
      for (int line = 0; line < 30; ++line) {
        std::string text = "Configuracion de la cuenta de correo " + std::to_string(line * 7 + k) +
                           ": servidor imap.ejemplo.es, puerto 993, SSL/TLS";
        XDrawString(d, w, gc, px + 20, py + 30 + line * 16, text.c_str(),
                    static_cast<int>(text.size()));
      }
    }
  }
  XFreeGC(d, gc);
  XSync(d, False);
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* kPillow = R"(
import io, sys, time
from PIL import Image, ImageGrab
n = int(sys.argv[1]); times = []
for _ in range(n):
    t = time.perf_counter()
    im = ImageGrab.grab(xdisplay=sys.argv[2])
    im = im.resize((2560, 1440), Image.LANCZOS)
    b = io.BytesIO(); im.save(b, format="PNG", compress_level=9)
    times.append(time.perf_counter() - t)
times.sort()
print(times[len(times) // 2], b.tell())
)";

// Median seconds and bytes of Pillow's screenshot, or a negative time when it did not run.
std::pair<double, long> pillow(const std::string& display, int n) {
  std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string cmd = py + " -c '" + kPillow + "' " + std::to_string(n) + " " + display;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, 0};
  double t = -1;
  long bytes = 0;
  if (std::fscanf(p, "%lf %ld", &t, &bytes) != 2) t = -1;
  pclose(p);
  return {t, bytes};
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Tools {
  std::vector<tavro_agent::tools::ToolRow> rows =
      tavro_agent::tools::gui::gui_group().load(tavro_agent::base::current_os());
  Json call(const std::string& name, const Json& args) {
    for (auto& r : rows) {
      if (r.name == name) return r.runner(args);
    }
    return nullptr;
  }
};

}  // namespace

int main() {
  fs::path data = fs::temp_directory_path() / ("gui_bench_" + std::to_string(getpid()));
  setenv("LOCALAPPDATA", data.c_str(), 1);
  tavro_agent::reload_config_for_testing();
  Xvfb x("3840x2160x24");
  Display* ui = paint_ui(x.display());
  Tools tools;
  auto start = [&] {
    tools.call("gui_session_end", Json::object());
    Json r = tools.call("gui_session_start", {{"purpose", "bench"}, {"max_steps", 200}});
    if (r["success"] != true) {
      std::fprintf(stderr, "session did not start: %s\n", r.dump().c_str());
      std::exit(1);
    }
  };
  // The log keeps every screenshot; the benchmark clears it so the disk does not fill.
  auto clear_log = [&] {
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(data / "RadadUV", ec)) {
      if (f.path().extension() == ".png") fs::remove(f.path(), ec);
    }
  };
  auto shot = [&]() -> size_t {
    Json r = tools.call("gui_screenshot", Json::object());
    if (r["success"] != true) {
      std::fprintf(stderr, "screenshot failed: %s\n", r.dump().substr(0, 300).c_str());
      std::exit(1);
    }
    return r["_image"].get_ref<const std::string&>().size() * 3 / 4;
  };

  start();
  shot();  // warm-up
  std::vector<double> ours;
  size_t png_bytes = 0;
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    png_bytes = shot();
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  clear_log();
  auto [pil, pil_bytes] = pillow(x.display(), 7);
  double t_ours = median(ours);
  if (pil < 0) {
    std::printf("time: ours %.1f ms; pillow did not run (python3-pil missing?)\n", t_ours * 1e3);
  } else {
    std::printf(
        "time: gui_screenshot %.1f ms (%zu bytes) against Pillow grab+LANCZOS+PNG9 %.1f ms "
        "(%ld bytes): ratio %.3f (goal <= 0.8: %s)\n",
        t_ours * 1e3, png_bytes, pil * 1e3, pil_bytes, t_ours / pil,
        t_ours / pil <= 0.8 ? "met" : "NOT met");
  }

  start();
  for (int i = 0; i < 10; ++i) shot();
  long after10 = rss_kb();
  for (int i = 10; i < 200; ++i) {
    if (i % 150 == 0) start();
    shot();
    if (i % 10 == 0) clear_log();
  }
  long after200 = rss_kb();
  std::printf(
      "memory: resident %ld KiB after 10 screenshots, %ld KiB after 200: %+ld KiB "
      "(goal within 5 MB: %s)\n",
      after10, after200, after200 - after10,
      std::labs(after200 - after10) <= 5 * 1024 ? "met" : "NOT met");
  tools.call("gui_session_end", Json::object());
  XCloseDisplay(ui);
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
