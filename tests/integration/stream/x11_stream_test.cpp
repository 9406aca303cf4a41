// The real streamer on a real X server: frames of what is on screen at the sizes the stream
// sends, and an X server that dies mid-stream ends the run, not the process or the channel.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <fstream>

#include "stream_fixture.h"
#include "support/xvfb.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/presence_client.h"

// Last: Xlib's macros clash with names in the headers above.
#include "support/x_monitors.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};

// Decodes a JPEG and reads the pixel at (x, y).
std::optional<Rgb> pixel(const std::string& jpeg, int x, int y) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  std::optional<Rgb> out;
  if (tjDecompressHeader3(h, src, jpeg.size(), &w, &ht, &sub, &cs) == 0 && x < w && y < ht) {
    std::vector<unsigned char> rgb(size_t(w) * ht * 3);
    if (tjDecompress2(h, src, jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
      const unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
      out = Rgb{p[0], p[1], p[2]};
    }
  }
  tjDestroy(h);
  return out;
}

bool near(const std::optional<Rgb>& c, Rgb want) {
  return c && std::abs(c->r - want.r) < 40 && std::abs(c->g - want.g) < 40 &&
         std::abs(c->b - want.b) < 40;
}

class X11StreamTest : public StreamTest {
 protected:
  // The real screen, not the scripted one.
  void SetUp() override {
    StreamTest::SetUp();
    scoped_screen.reset();
  }
};

TEST_F(X11StreamTest, FramesShowTheScreenScaledOnlyWhenWide) {
  struct Case {
    const char* screen;
    std::pair<int, int> frame;
  } cases[] = {{"2560x1440x24", {1366, 768}}, {"1280x1024x24", {1280, 1024}}};
  for (const auto& c : cases) {
    Xvfb x(c.screen);
    LineChild probe(X_PROBE, {});
    ASSERT_TRUE(probe.until("ready", 10s)) << c.screen;
    int64_t before = server->stream_state(machine)["frames"];
    auto s = make();
    s->start();
    ASSERT_TRUE(wait_stream(before + 3)) << c.screen;
    std::string frame = *server->last_frame(machine);
    ASSERT_EQ(jpeg_size(frame), c.frame) << c.screen;
    auto [w, h] = c.frame;
    // The probe's quadrants: red, green / blue, yellow.
    EXPECT_TRUE(near(pixel(frame, w / 4, h / 4), {255, 0, 0})) << c.screen;
    EXPECT_TRUE(near(pixel(frame, 3 * w / 4, h / 4), {0, 255, 0})) << c.screen;
    EXPECT_TRUE(near(pixel(frame, w / 4, 3 * h / 4), {0, 0, 255})) << c.screen;
    EXPECT_TRUE(near(pixel(frame, 3 * w / 4, 3 * h / 4), {255, 255, 0})) << c.screen;
    s->stop();
  }
}

// Two RandR monitors with the primary defined second and away from the origin: the list and
// the frames start with the primary, and pointer fractions land on the monitor streamed.
TEST_F(X11StreamTest, TwoMonitorsThePrimaryFirstAndInputOnTheOneStreamed) {
  Xvfb x("3200x1080x24");
  const platform::Rect left{0, 0, 1920, 1080}, right{1920, 0, 1280, 1024};
  define_monitors({{"LEFT", left, false, true}, {"RIGHT", right, true, false}});
  LineChild probe(X_PROBE, {});
  ASSERT_TRUE(probe.until("ready", 10s));
  scoped_input.reset();  // the real input facility too
  auto s = make();
  s->set_control_enabled(true);
  s->start();
  ASSERT_TRUE(wait_stream(2, 1));
  EXPECT_EQ(messages()[0]["monitors"],
            Json::parse(R"([{"index":1,"left":1920,"top":0,"width":1280,"height":1024},
                            {"index":2,"left":0,"top":0,"width":1920,"height":1080}])"));
  std::string frame = *server->last_frame(machine);
  EXPECT_EQ(jpeg_size(frame), std::make_pair(1280, 1024));
  // The probe's quadrants split the whole root at (1600, 540): the primary shows green above
  // yellow.
  EXPECT_TRUE(near(pixel(frame, 640, 200), {0, 255, 0}));
  EXPECT_TRUE(near(pixel(frame, 640, 800), {255, 255, 0}));

  s->handle_input(Json{{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}});
  auto press = probe.until("button_press", 10s);
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, "button_press 2560 512 1");

  s->set_monitor(2);
  ASSERT_TRUE(wait_stream(0, 2));
  int64_t frames = server->stream_state(machine)["frames"];
  ASSERT_TRUE(wait_stream(frames + 2));
  frame = *server->last_frame(machine);
  EXPECT_EQ(jpeg_size(frame), std::make_pair(1366, 768));
  EXPECT_TRUE(near(pixel(frame, 300, 200), {255, 0, 0}));
  s->handle_input(Json{{"kind", "click"}, {"nx", 0.25}, {"ny", 0.75}});
  press = probe.until("button_press", 10s);
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, "button_press 480 810 1");
  s->stop();
}

TEST_F(X11StreamTest, AnXServerThatDiesEndsTheRunAndNothingElse) {
  base::init_logging(dir / "agent.log");
  auto x = std::make_unique<Xvfb>("1280x1024x24");
  std::atomic<int> ended{0};
  PresenceDeps deps;
  deps.make_streamer = [&](const std::string& b, const std::string& t, const std::string& m) {
    StreamerOptions o;
    o.received_folder = dir / "r";
    return make_screen_streamer(b, t, m, o);
  };
  PresenceClient channel(
      server->url(), token, machine, {}, {},
      [&](bool active) {
        if (!active) ++ended;
      },
      {}, std::move(deps));
  channel.start();
  ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) == 1; }));
  server->push_presence(machine, Json{{"type", "stream_start"}});
  ASSERT_TRUE(wait_stream(3));

  x->kill();
  ASSERT_TRUE(eventually([&] { return !channel.streamer().is_active(); }));
  ASSERT_TRUE(eventually([&] { return ended == 1; })) << "the session ends with the run";
  std::ifstream in(dir / "agent.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("remote streamer stopped: "), std::string::npos) << log;

  // The channel is still there, and a new start without a display fails on its own.
  EXPECT_EQ(server->listeners().value(machine, 0), 1);
  server->push_presence(machine, Json{{"type", "stream_start"}});
  ASSERT_TRUE(eventually([&] { return ended == 2; }));
  EXPECT_EQ(server->listeners().value(machine, 0), 1);
  channel.stop();
}

}  // namespace
}  // namespace tavro_agent::testing
