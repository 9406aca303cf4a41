// The streamer's pure rules: addresses, saved file names, pointer mapping, frame sizes.
#include <gtest/gtest.h>

#include "tavro_agent/remote_frames.h"
#include "tavro_agent/remote_input.h"
#include "tavro_agent/remote_stream.h"
#include "tavro_agent/remote_transfer.h"

namespace tavro_agent::remote {
namespace {

// The cases show stream_url turning https into wss and http into ws only at the start of the base.
// It drops any run of trailing slashes before appending /v1/agents/stream and percent-encodes both
// query values. For example, "a&b=c" becomes a%26b%3Dc, and in the token "/", "+", space and "="
// become %2F, %2B, %20 and %3D while the dots stay as they are.
TEST(StreamUrl, RewritesOnlyTheLeadingSchemeAndEncodesTheQuery) {
  struct Case {
    const char* base;
    const char* machine;
    const char* token;
    const char* url;
  } cases[] = {
      {"https://api.example.com", "ab12", "eyJ.x-y_z",
       "wss://api.example.com/v1/agents/stream?machine_id=ab12&token=eyJ.x-y_z"},
      {"http://127.0.0.1:8765/", "m", "t",
       "ws://127.0.0.1:8765/v1/agents/stream?machine_id=m&token=t"},
      {"https://h/base///", "m", "t", "wss://h/base/v1/agents/stream?machine_id=m&token=t"},
      // A scheme-like text later in the address stays as it is.
      {"https://h/p/http://x", "m", "t",
       "wss://h/p/http://x/v1/agents/stream?machine_id=m&token=t"},
      {"https://h", "a&b=c",
       "t/../+ =", "wss://h/v1/agents/stream?machine_id=a%26b%3Dc&token=t%2F..%2F%2B%20%3D"},
  };
  // Streaming the base as the failure message tells which case broke.
  for (const auto& c : cases) EXPECT_EQ(stream_url(c.base, c.machine, c.token), c.url) << c.base;
}

// Unlike the stream query, this path segment encodes dots too, so ".." becomes %2E%2E and can
// never act as a parent-folder step. "/", "?" and "#" are encoded as well, so the token cannot
// split into extra segments, a query or a fragment. Letters, digits, "_" and "-" pass unchanged.
TEST(TransferUrl, TheTokenStaysOneSegment) {
  EXPECT_EQ(transfer_url("http://h:1", "Ab_-9", "m1"),
            "http://h:1/v1/agents/transfer/Ab_-9?machine_id=m1");
  EXPECT_EQ(transfer_url("http://h", "../../v1/me", "m"),
            "http://h/v1/agents/transfer/%2E%2E%2F%2E%2E%2Fv1%2Fme?machine_id=m");
  EXPECT_EQ(transfer_url("http://h", "..", "m"), "http://h/v1/agents/transfer/%2E%2E?machine_id=m");
  EXPECT_EQ(transfer_url("http://h", "a?b#c", "x y"),
            "http://h/v1/agents/transfer/a%3Fb%23c?machine_id=x%20y");
}

// Each input is checked under both rule sets. Both cut at "/" and "\\" and after a one-letter
// drive prefix such as "C:" or "d:". Both turn control characters and NUL into "_" and replace an
// invalid UTF-8 byte with U+FFFD (EF BF BD). An empty, "." or ".." result becomes "archivo".
TEST(SafeFileName, KeepsOnlyAHarmlessLastComponent) {
  struct Case {
    std::string in;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"informe.pdf", "informe.pdf", "informe.pdf"},
      {"../x", "x", "x"},
      {"a/b/../../etc/passwd", "passwd", "passwd"},
      {"..\\..\\Windows\\win.ini", "win.ini", "win.ini"},
      {"C:\\Users\\x\\a.txt", "a.txt", "a.txt"},
      {"C:a.txt", "a.txt", "a.txt"},
      {"\\\\server\\share\\doc.txt", "doc.txt", "doc.txt"},
      {"", "archivo", "archivo"},
      {".", "archivo", "archivo"},
      {"..", "archivo", "archivo"},
      {"dir/", "archivo", "archivo"},
      {"a\nb\tc\x7f", "a_b_c_", "a_b_c_"},
      {std::string("a\0b", 3), "a_b", "a_b"},
      {"n\xff"
       "o.txt",
       "n\xEF\xBF\xBDo.txt", "n\xEF\xBF\xBDo.txt"},
      {"ab:c<d>e|f?g*h\"i", "ab:c<d>e|f?g*h\"i", "ab_c_d_e_f_g_h_i"},
      {"d:secreto", "secreto", "secreto"},  // a drive-relative name
      {"nota. . ", "nota. . ", "nota"},
      {"...", "...", "archivo"},
      {"CON", "CON", "_CON"},
      {"nul.txt", "nul.txt", "_nul.txt"},
      {"Com1.tar.gz", "Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "lpt9", "_lpt9"},
      {"console.txt", "console.txt", "console.txt"},
      {"com10", "com10", "com10"},
      {"año €.txt", "año €.txt", "año €.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.in, false), c.posix) << c.in;
    // With true, the characters : < > | ? * and " also become "_", and trailing dots and spaces
    // are trimmed: "nota. . " gives "nota", and "..." gives an empty name, so "archivo". A
    // reserved stem before the first dot (CON, nul, Com1, lpt9, matched in any case) gets a
    // leading "_", while "console" and "com10" do not.
    EXPECT_EQ(safe_file_name(c.in, true), c.windows) << c.in;
  }
}

// Each fraction is scaled by the monitor's width or height, truncated, added to its origin and
// clamped inside it. For example, 0.5 gives 1920 + 960 = 2880, 0.99999 × 1920 = 1919.98 gives
// 3839, 1.0 and 7 clamp to the last pixel, and negatives or NaN land on the origin.
TEST(MapPointer, FractionsOfTheRealMonitorClampedInsideIt) {
  const platform::Rect second{1920, 0, 1920, 1080};
  struct Case {
    double nx, ny;
    platform::Point at;
  } cases[] = {
      {0.5, 0.5, {2880, 540}},          {0, 0, {1920, 0}},  {1.0, 1.0, {3839, 1079}},
      {-0.5, 0.25, {1920, 270}},        {7, -3, {3839, 0}}, {0.99999, 0.3333, {3839, 359}},
      {std::nan(""), 0.5, {1920, 540}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_pointer(second, c.nx, c.ny), c.at) << c.nx;
  // Left of and above the primary.
  EXPECT_EQ(map_pointer({-1280, -1024, 1280, 1024}, 0.5, 0.5), (platform::Point{-640, -512}));
}

// Only grabs wider than 1366 are scaled: the width becomes 1366 and the height keeps the aspect,
// truncated. For example, 3840x2161 gives 768.7, which becomes 768, and 5120x1440 gives 384.2,
// which becomes 384. Frames 1366 wide or narrower keep their size even when taller than 768.
TEST(FrameSize, WideGrabsAreScaledToTheCap) {
  EXPECT_EQ(frame_size(2560, 1440), (platform::Size{1366, 768}));
  EXPECT_EQ(frame_size(1280, 1024), (platform::Size{1280, 1024}));
  EXPECT_EQ(frame_size(1366, 900), (platform::Size{1366, 900}));
  EXPECT_EQ(frame_size(3840, 2161), (platform::Size{1366, 768}));  // truncated
  EXPECT_EQ(frame_size(5120, 1440), (platform::Size{1366, 384}));
}

// Numbers are 1-based, so 2 picks two[1]. Zero, negative and past-the-end numbers fall back to the
// first monitor, and an empty list throws ScreenError instead of returning.
TEST(PickMonitor, AMissingMonitorFallsBackToTheFirst) {
  std::vector<platform::Rect> two = {{0, 0, 100, 100}, {100, 0, 50, 50}};
  EXPECT_EQ(pick_monitor(two, 2), two[1]);
  for (int64_t n : {0, -2, 3, 1}) EXPECT_EQ(pick_monitor(two, n), two[0]) << n;
  EXPECT_THROW(pick_monitor({}, 1), platform::ScreenError);
}

}  // namespace
}  // namespace tavro_agent::remote
