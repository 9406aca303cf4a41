// The screen streamer's cost on a private Xvfb (1920x1080x24), each figure against a baseline
// measured in the same run:
//  - cpu: CPU per frame (this process plus the X server, where capture work sits) for capture,
//    bilinear scaling to 1366x768 and JPEG at quality 55, with the screen repainted all the
//    time, against Pillow (ImageGrab, resize BILINEAR, save JPEG 55) and GStreamer (ximagesrc
//    ! videoconvert ! videoscale ! jpegenc), start-up subtracted from both;
//  - bytes: the size of one frame against the same frame from Pillow and GStreamer;
//  - rate: frames per second of the real streamer into the backend against
//    1 / (0.125 s + the frame time measured here);
//  - idle: CPU over a while of an unchanged screen against a changing one;
//  - memory: resident memory after 10,000 frames (no pause) against after 1,000, of the agent
//    and of the backend.
//
//   stream_bench [seconds=60] [phases=cpu,bytes,rate,idle,memory]

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_xvfb.h"
#include "backend_program.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/platform/screen.h"
#include "tavro_agent/remote_frames.h"
#include "tavro_agent/remote_stream.h"

using namespace tavro_agent;
using namespace std::chrono_literals;
using base::Json;
using bench::BackendProgram;
namespace fs = std::filesystem;

namespace {

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double proc_cpu(pid_t pid) { return bench::usage_of("/proc/" + std::to_string(pid)).cpu_s; }
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using bench::Xvfb;

// A desktop-like picture (bands, boxes, fine detail) twice the screen's width, in a pixmap of
// `d`, scrolled across the root window by copy().
class Picture {
 public:
  explicit Picture(Display* d) : d_(d) {
    int scr = DefaultScreen(d);
    root_ = RootWindow(d, scr);
    const int w = 1920 * 2, h = 1080;
    pm_ = XCreatePixmap(d, root_, w, h, DefaultDepth(d, scr));
    gc_ = XCreateGC(d, pm_, 0, nullptr);
    std::mt19937 rng(5);
    for (int y = 0; y < h; y += 8) {
      XSetForeground(d, gc_, (y * 255 / h) << 16 | 0x3050a0);
      XFillRectangle(d, pm_, gc_, 0, y, w, 8);
    }
    for (int i = 0; i < 400; ++i) {
      XSetForeground(d, gc_, rng() & 0xFFFFFF);
      XFillRectangle(d, pm_, gc_, rng() % w, rng() % h, 20 + rng() % 300, 10 + rng() % 200);
    }
    for (int i = 0; i < 30000; ++i) {  // text-like speckle
      XSetForeground(d, gc_, rng() & 1 ? 0x101010 : 0xf0f0f0);
      XFillRectangle(d, pm_, gc_, rng() % w, rng() % h, 1 + rng() % 6, 1 + rng() % 3);
    }
  }
  /// Shows the next position and waits until the server has drawn it.
  void next() {
    XCopyArea(d_, pm_, root_, gc_, off_, 0, 1920, 1080, 0, 0);
    XSync(d_, False);
    off_ = (off_ + 7) % 1920;
  }

 private:
  Display* d_;
  Window root_;
  Pixmap pm_;
  GC gc_;
  int off_ = 0;
};

// The picture in a process of its own: shown once, or, while `moving`, scrolled about 60 times
// a second so that an outside contender's every grab sees a new screen.
class Painter {
 public:
  Painter(const std::string& display, bool moving) {
    pid_ = fork();
    if (pid_ != 0) return;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) _exit(3);
    Picture picture(d);
    for (;;) {
      picture.next();
      if (!moving) {
        pause();
        _exit(0);
      }
      usleep(16000);
    }
  }
  ~Painter() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; its CPU time (user + system) in seconds, -1 on failure.
double run_cpu(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(fds[0]);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  if (out) *out = got;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

const char* kPillow = R"(
import io, sys
from PIL import Image, ImageGrab
n = int(sys.argv[1]); size = 0
for _ in range(n):
    im = ImageGrab.grab(xdisplay=sys.argv[2])
    im = im.resize((1366, 768), Image.BILINEAR)
    b = io.BytesIO(); im.save(b, "JPEG", quality=55); size = b.tell()
print(size)
)";

std::vector<std::string> pillow(int frames, const std::string& display) {
  // Debian's interpreter, which python3-pil belongs to (another python3 may come first).
  std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return {py, "-c", kPillow, std::to_string(frames), display};
}
std::vector<std::string> gstreamer(int frames, const std::string& display,
                                   const std::string& sink = "fakesink") {
  std::vector<std::string> a = {"gst-launch-1.0",
                                "-q",
                                "ximagesrc",
                                "display-name=" + display,
                                "use-damage=false",
                                "num-buffers=" + std::to_string(frames),
                                "!",
                                "videoconvert",
                                "!",
                                "videoscale",
                                "!",
                                "video/x-raw,width=1366,height=768",
                                "!",
                                "jpegenc",
                                "quality=55",
                                "!"};
  std::istringstream s(sink);
  for (std::string w; s >> w;) a.push_back(w);
  return a;
}

// CPU per frame of an outside contender: (run of n) - (run of 1), with the X server's share.
struct Cost {
  double process = 0, server = 0;
  double total() const { return process + server; }
};
Cost contender_cost(const std::function<std::vector<std::string>(int)>& argv, int n, pid_t x,
                    double painter_rate) {
  auto one = [&](int frames) {
    double x0 = proc_cpu(x), t0 = now_s();
    double c = run_cpu(argv(frames));
    double xs = proc_cpu(x) - x0 - painter_rate * (now_s() - t0);
    return std::make_pair(c, xs);
  };
  auto [c1, x1] = one(1);
  auto [cn, xn] = one(n);
  if (c1 < 0 || cn < 0) return {-1, -1};
  return {(cn - c1) / (n - 1), std::max(0.0, (xn - x1) / (n - 1))};
}

// Ours in this process, the screen repainted before every frame by this process too (so no
// grab equals the one before); the repainting's own cost, measured alone, is taken out.
Cost ours_cost(const std::string& display, int n, pid_t x, double* wall_per_frame) {
  Display* d = XOpenDisplay(display.c_str());
  Picture picture(d);
  auto screen = platform::open_screen();
  remote::FrameMaker frames(*screen);
  for (int i = 0; i < 5; ++i) {
    picture.next();
    frames.capture(1);
  }
  double c0 = self_cpu(), x0 = proc_cpu(x);
  for (int i = 0; i < n; ++i) picture.next();
  double paint_self = (self_cpu() - c0) / n, paint_x = (proc_cpu(x) - x0) / n;
  c0 = self_cpu(), x0 = proc_cpu(x);
  double t0 = now_s();
  for (int i = 0; i < n; ++i) {
    picture.next();
    frames.capture(1);
  }
  double t = now_s() - t0;
  XCloseDisplay(d);
  if (wall_per_frame) *wall_per_frame = t / n;
  return {std::max(0.0, (self_cpu() - c0) / n - paint_self),
          std::max(0.0, (proc_cpu(x) - x0) / n - paint_x)};
}

double painter_rate(pid_t x) {
  double x0 = proc_cpu(x), t0 = now_s();
  std::this_thread::sleep_for(4s);
  return (proc_cpu(x) - x0) / (now_s() - t0);
}

void cpu_phase(Xvfb& x, double* frame_time) {
  Cost ours = ours_cost(x.display(), 200, x.pid(), frame_time);
  Painter painter(x.display(), true);
  std::this_thread::sleep_for(500ms);
  const double rate = painter_rate(x.pid());
  run_cpu(gstreamer(5, x.display()));  // warm-up
  Cost pil = contender_cost([&](int n) { return pillow(n, x.display()); }, 40, x.pid(), rate);
  Cost gst = contender_cost([&](int n) { return gstreamer(n, x.display()); }, 120, x.pid(), rate);
  std::printf(
      "cpu: per frame ms (process + X server): ours %.2f + %.2f = %.2f, "
      "pillow %.2f + %.2f = %.2f, gstreamer %.2f + %.2f = %.2f\n",
      ours.process * 1e3, ours.server * 1e3, ours.total() * 1e3, pil.process * 1e3,
      pil.server * 1e3, pil.total() * 1e3, gst.process * 1e3, gst.server * 1e3, gst.total() * 1e3);
  if (pil.process < 0) std::printf("cpu: pillow did not run (python3-pil missing?)\n");
  if (gst.process < 0) std::printf("cpu: gstreamer did not run (gstreamer1.0-tools missing?)\n");
  if (pil.process >= 0) {
    double r = ours.total() / pil.total();
    std::printf("cpu: ours / pillow = %.3f (goal <= 0.25: %s)\n", r, verdict(r <= 0.25));
  }
  if (gst.process >= 0) {
    double r = ours.total() / gst.total();
    std::printf("cpu: ours / gstreamer = %.3f (goal <= 1.0: %s)\n", r, verdict(r <= 1.0));
  }
}

void bytes_phase(Xvfb& x) {
  Painter painter(x.display(), false);
  std::this_thread::sleep_for(700ms);
  auto screen = platform::open_screen();
  remote::FrameMaker frames(*screen);
  size_t ours = frames.capture(1).jpeg.size();
  std::string out;
  run_cpu(pillow(1, x.display()), &out);
  size_t pil = std::strtoul(out.c_str(), nullptr, 10);
  fs::path file = fs::temp_directory_path() / ("stream_bench_" + std::to_string(getpid()) + ".jpg");
  run_cpu(gstreamer(1, x.display(), "filesink location=" + file.string()));
  std::error_code ec;
  size_t gst = fs::file_size(file, ec);
  if (ec) gst = 0;
  fs::remove(file, ec);
  std::printf("bytes: one frame: ours %zu, pillow %zu, gstreamer %zu\n", ours, pil, gst);
  if (pil) {
    double r = double(ours) / pil;
    std::printf("bytes: ours / pillow = %.3f (goal <= 1.05: %s)\n", r, verdict(r <= 1.05));
  }
  if (gst) {
    double r = double(ours) / gst;
    std::printf("bytes: ours / gstreamer = %.3f (goal <= 1.05: %s)\n", r, verdict(r <= 1.05));
  }
}

struct Machine {
  std::string token, id;
};
Machine sign_in(BackendProgram& server, const std::string& id) {
  BackendClient c(server.url());
  c.agent_login("bench@example.com", "bench");
  c.handshake(id);
  c.register_machine({{"machine_id", id}, {"hostname", "bench"}, {"os", "Linux"}});
  return {c.token().value_or(""), id};
}
int64_t frames_of(BackendProgram& server, const std::string& id) {
  return server.control("GET", "/control/stream/" + id).value("frames", int64_t{0});
}

void rate_phase(Xvfb& x, BackendProgram& server, double frame_time, int seconds) {
  Painter painter(x.display(), true);
  Machine m = sign_in(server, "bench-rate");
  auto s = make_screen_streamer(server.url(), m.token, m.id);
  s->start();
  std::this_thread::sleep_for(2s);
  int64_t f0 = frames_of(server, m.id);
  double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double fps = (frames_of(server, m.id) - f0) / (now_s() - t0);
  s->stop();
  double expected = 1.0 / (0.125 + frame_time);
  std::printf(
      "rate: %.2f frames/s against 1/(0.125 s + %.1f ms) = %.2f; ratio %.3f (goal >= 0.95: %s)\n",
      fps, frame_time * 1e3, expected, fps / expected, verdict(fps / expected >= 0.95));
}

void idle_phase(Xvfb& x, BackendProgram& server, int seconds) {
  Machine m = sign_in(server, "bench-idle");
  auto measure = [&](bool moving) {
    Painter painter(x.display(), moving);
    std::this_thread::sleep_for(500ms);
    double rate = moving ? painter_rate(x.pid()) : 0;
    auto s = make_screen_streamer(server.url(), m.token, m.id);
    s->start();
    std::this_thread::sleep_for(2s);
    double c0 = self_cpu(), x0 = proc_cpu(x.pid()), t0 = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double t = now_s() - t0;
    double cost = self_cpu() - c0 + std::max(0.0, proc_cpu(x.pid()) - x0 - rate * t);
    s->stop();
    return cost;
  };
  double still = measure(false), changing = measure(true);
  double r = still / changing;
  std::printf(
      "idle: CPU over %d s, agent + X server: unchanged %.2f s, changing %.2f s; "
      "ratio %.3f (goal <= 0.3: %s)\n",
      seconds, still, changing, r, verdict(r <= 0.3));
}

void memory_phase(Xvfb& x, BackendProgram& server) {
  Painter painter(x.display(), true);
  Machine m = sign_in(server, "bench-memory");
  StreamerOptions o;
  o.frame_pause = 0ms;
  auto s = make_screen_streamer(server.url(), m.token, m.id, o);
  s->start();
  auto wait_frames = [&](int64_t n) {
    while (frames_of(server, m.id) < n && s->is_active()) std::this_thread::sleep_for(50ms);
  };
  wait_frames(1000);
  long agent1 = bench::rss_kb(), backend1 = bench::rss_kb_of(server.pid());
  wait_frames(10000);
  long agent10 = bench::rss_kb(), backend10 = bench::rss_kb_of(server.pid());
  s->stop();
  double ra = double(agent10) / agent1, rb = double(backend10) / backend1;
  std::printf(
      "memory: agent RSS %ld KiB after 1,000 frames, %ld after 10,000: ratio %.3f "
      "(goal <= 1.02: %s)\n",
      agent1, agent10, ra, verdict(ra <= 1.02));
  std::printf(
      "memory: backend RSS %ld KiB after 1,000 frames, %ld after 10,000: ratio %.3f "
      "(goal <= 1.02: %s)\n",
      backend1, backend10, rb, verdict(rb <= 1.02));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string phases = argc > 2 ? argv[2] : "cpu,bytes,rate,idle,memory";
  auto wants = [&](const char* p) { return phases.find(p) != std::string::npos; };
  signal(SIGPIPE, SIG_IGN);
  Xvfb x("1920x1080x24");
  std::printf("display %s, 1920x1080x24\n", x.display().c_str());
  double frame_time = 0.02;
  if (wants("cpu")) cpu_phase(x, &frame_time);
  if (wants("bytes")) bytes_phase(x);
  if (wants("rate") || wants("idle") || wants("memory")) {
    BackendProgram server;
    if (wants("rate")) {
      if (!wants("cpu")) ours_cost(x.display(), 60, x.pid(), &frame_time);
      rate_phase(x, server, frame_time, std::min(seconds, 20));
    }
    if (wants("idle")) idle_phase(x, server, seconds);
    if (wants("memory")) memory_phase(x, server);
  }
  return 0;
}
