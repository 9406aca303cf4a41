// The streamer against the reference backend: frames of the chosen monitor, the monitor list,
// input only while allowed and streaming, the clipboard, runs that end by failure or by stop.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "stream_fixture.h"
#include "tavro_agent/base/logging.h"

namespace tavro_agent::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A missing file gives an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StreamTest, FramesOfTheChosenMonitorAndItsList) {
  screen.set_monitors({{0, 0, 2560, 1440}, {2560, 100, 1280, 1024}});
  auto s = make();
  s->start();
  EXPECT_TRUE(s->is_active());
  ASSERT_TRUE(wait_stream(3, 1));
  EXPECT_EQ(messages()[0], Json::parse(R"({"type":"monitors","monitors":[
              {"index":1,"left":0,"top":0,"width":2560,"height":1440},
              {"index":2,"left":2560,"top":100,"width":1280,"height":1024}],"current":1})"));
  // Frames of the 2560 by 1440 first monitor arrive at 1366 by 768.
  EXPECT_EQ(jpeg_size(*server->last_frame(machine)), std::make_pair(1366, 768));

  // What the operator may send as a monitor number, and the choice it leaves.
  struct Case {
    Json value;
    int64_t current;
    std::pair<int, int> frame;
  } cases[] = {
      {2, 2, {1280, 1024}},      {0, 1, {1366, 768}},   {-2, 1, {1366, 768}},
      {2.9, 2, {1280, 1024}},    {"3", 3, {1366, 768}}, {"x", 3, {1366, 768}},
      {nullptr, 3, {1366, 768}},
  };
  // Counts the monitors messages expected so far. A new one is expected only when the choice
  // changes. Traced through the table: 2 gives 2, 0 gives 3, -2 stays at 3, 2.9 gives 4, "3" gives
  // 5, and "x" and null stay at 5.
  int64_t seen = 1;
  for (const auto& c : cases) {
    s->set_monitor(c.value);
    if (c.current != last_current().get<int64_t>()) ++seen;
    ASSERT_TRUE(server->wait_stream(machine, 0, seen, 20s)) << c.value.dump();
    EXPECT_EQ(last_current(), c.current) << c.value.dump();
    int64_t frames = server->stream_state(machine)["frames"];
    // Two more frames, so the size checked comes from a frame taken after the switch.
    ASSERT_TRUE(wait_stream(frames + 2)) << "frames go on";
    EXPECT_EQ(jpeg_size(*server->last_frame(machine)), c.frame) << c.value.dump();
  }
  s->stop();
  EXPECT_FALSE(s->is_active());
}

TEST_F(StreamTest, InputAppliesOnlyWithControlWhileAFrameIsShown) {
  screen.set_monitors({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  auto s = make();
  const Json move = {{"type", "input"}, {"kind", "move"}, {"nx", 0.5}, {"ny", 0.5}};
  // Control switched on before any run does not let input through.
  s->set_control_enabled(true);
  s->handle_input(move);
  EXPECT_TRUE(input.calls().empty()) << "no run: nothing reaches the machine";

  s->set_monitor(2);
  s->set_control_enabled(false);
  s->start();
  ASSERT_TRUE(wait_stream(2));
  s->handle_input(move);
  EXPECT_TRUE(input.calls().empty()) << "control off";

  s->set_control_enabled(true);
  s->handle_input(move);
  // The centre of the second monitor, which starts at x 1920 and is 1920 by 1080, is 1920 + 960 =
  // 2880 and 0 + 540 = 540.
  EXPECT_EQ(input.calls(), std::vector<std::string>{"move 2880,540"});

  s->stop();
  input.clear();
  s->handle_input(move);
  EXPECT_TRUE(input.calls().empty()) << "after the session ended, even with control on";
}

TEST_F(StreamTest, ClipboardBothWaysAndMessagesWaitForTheNextRun) {
  auto s = make();
  clipboard.set("copiado ñ€😀");
  // Three clipboard sends before start are queued. They come out after the monitors message, in
  // the order they were sent.
  s->send_clipboard();
  // An unreadable clipboard is sent as an empty text.
  clipboard.set(std::nullopt);  // unreadable
  s->send_clipboard();
  clipboard.set(std::string("mal \xff utf8"));
  s->send_clipboard();
  s->start();
  ASSERT_TRUE(wait_stream(1, 4));
  Json m = messages();
  EXPECT_EQ(m[0]["type"], "monitors");
  EXPECT_EQ(m[1], (Json{{"type", "clipboard"}, {"text", "copiado ñ€😀"}}));
  EXPECT_EQ(m[2], (Json{{"type", "clipboard"}, {"text", ""}}));
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(m[3], (Json{{"type", "clipboard"}, {"text", "mal \xEF\xBF\xBD utf8"}}));

  // The remote clipboard is written at once, with no run in progress.
  s->set_remote_clipboard("remoto ñ");
  EXPECT_EQ(clipboard.text(), "remoto ñ");
}

TEST_F(StreamTest, StartDuringWindDownNeverRunsTwoAtOnce) {
  std::atomic<int> live{0}, most{0};
  struct Counted : platform::Screen {
    Counted(std::unique_ptr<platform::Screen> s, std::atomic<int>& l, std::atomic<int>& m)
        : inner(std::move(s)), live(l) {
      int now = ++live;
      int seen = m.load();
      // compare_exchange_weak reloads seen when it fails, so the loop ends as soon as the recorded
      // maximum is at least now.
      while (now > seen && !m.compare_exchange_weak(seen, now)) {
      }
    }
    ~Counted() override { --live; }
    std::vector<platform::Rect> monitors() override { return inner->monitors(); }
    void grab(const platform::Rect& a, platform::Image& i) override { inner->grab(a, i); }
    std::unique_ptr<platform::Screen> inner;
    std::atomic<int>& live;
  };
  auto open = platform::FakeScreen::opener(screen);
  platform::ScopedScreenForTesting counted(
      [&] { return std::make_unique<Counted>(open(), live, most); });
  auto s = make();
  // Fifteen start and stop pairs. Only every third one (i = 0, 3, 6, 9, 12) waits for its first
  // frame, so the rest stop while a run may still be starting or winding down.
  for (int i = 0; i < 15; ++i) {
    s->start();
    if (i % 3 == 0) {
      ASSERT_TRUE(wait_stream(i / 3 + 1));
    }
    s->stop();
  }
  s->start();
  EXPECT_TRUE(s->is_active());
  int64_t frames = server->stream_state(machine)["frames"];
  ASSERT_TRUE(wait_stream(frames + 2));
  s.reset();
  // most == 1 means no two screens were ever open together; live == 0 means every screen was
  // closed when the streamer was destroyed.
  EXPECT_EQ(most, 1);
  EXPECT_EQ(live, 0);
}

TEST_F(StreamTest, AFailedRunEndsItselfLogsAndTellsTheOwner) {
  base::init_logging(dir / "agent.log");
  auto s = make();
  std::atomic<int> told{0};
  s->on_run_failed([&] { ++told; });
  screen.fail_grabs(1, "pantalla perdida");
  s->start();
  // The failed run must end on its own, with no stop call.
  ASSERT_TRUE(eventually([&] { return !s->is_active(); }));
  ASSERT_TRUE(eventually([&] { return told == 1; }));
  EXPECT_NE(read_all(dir / "agent.log").find("remote streamer stopped: pantalla perdida"),
            std::string::npos);

  // A stop is no failure.
  s->start();
  ASSERT_TRUE(wait_stream(1));
  s->stop();
  s.reset();
  // The normal run and its stop leave the failure count at one.
  EXPECT_EQ(told, 1);
}

TEST_F(StreamTest, ARefusedConnectionIsLoggedWithoutTheToken) {
  base::init_logging(dir / "agent.log");
  StreamerOptions o;
  o.received_folder = dir / "r";
  // A token the backend refuses. The log must show the 401 but never the token.
  auto s = make_screen_streamer(server->url(), "not-a-valid-token-secret", machine, o);
  s->start();
  ASSERT_TRUE(eventually([&] { return !s->is_active(); }));
  s.reset();
  std::string log = read_all(dir / "agent.log");
  EXPECT_NE(log.find("remote streamer stopped: "), std::string::npos) << log;
  EXPECT_NE(log.find("401"), std::string::npos) << log;
  EXPECT_EQ(log.find("not-a-valid-token-secret"), std::string::npos) << log;
}

// A peer that stopped reading: the sender's buffers fill and its send blocks.
class StalledPeerTest : public StreamTest {};

TEST_F(StalledPeerTest, StopEndsABlockedSendAndTheMessageCutOffGoesOutNextRun) {
  WebSocketPeer peer;
  // Set before the connection is accepted, so that connection never reads.
  peer.reading = false;
  // Far more than the socket buffers hold: its send blocks until the stop.
  const size_t big = 32u << 20;
  clipboard.set(std::string(big, 'a'));
  StreamerOptions o;
  o.received_folder = dir / "r";
  auto s = make_screen_streamer(peer.url(), "t", "m", o);
  s->send_clipboard();
  s->start();
  ASSERT_TRUE(peer.wait([&] { return peer.connections() == 1; }));
  // Gives the streamer time to fill the socket buffers, so the stop below happens while a send is
  // blocked.
  std::this_thread::sleep_for(500ms);

  auto t0 = std::chrono::steady_clock::now();
  s->stop();
  // Switched on before the restart, so the new connection records its messages.
  peer.reading = true;
  // start() runs on another thread, so a start that hangs behind the stalled run fails the wait
  // below instead of blocking the test.
  auto restart = std::async(std::launch::async, [&] { s->start(); });
  ASSERT_EQ(restart.wait_for(5s), std::future_status::ready) << "the stalled run ended at once";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(peer.wait([&] { return peer.texts().size() >= 2 && peer.frames() >= 1; }));
  auto texts = peer.texts();
  EXPECT_EQ(Json::parse(texts[0])["type"], "monitors");
  Json clip = Json::parse(texts[1]);
  EXPECT_EQ(clip["type"], "clipboard") << "the message cut off is sent first on the next run";
  // The clipboard message that was cut off arrives whole on the new run, all 32 MiB, which fits
  // within the peer's 64 MiB read limit.
  EXPECT_EQ(clip["text"].get<std::string>().size(), big);
}

}  // namespace
}  // namespace tavro_agent::testing
