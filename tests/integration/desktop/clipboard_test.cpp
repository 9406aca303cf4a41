// The X11 clipboard unit against xclip as the other program, on a private Xvfb.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

#include "support/xvfb.h"
#include "tavro_agent/platform/clipboard.h"

namespace tavro_agent::platform {
namespace {

using testing::Xvfb;

std::string xclip_out(const std::string& target = "UTF8_STRING") {
  FILE* p = popen(("xclip -selection clipboard -o -t " + target).c_str(), "r");
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

void xclip_in(const std::string& text) {
  // xclip stays behind as the owner until someone else takes the selection.
  FILE* p = popen("xclip -selection clipboard -i", "w");
  fwrite(text.data(), 1, text.size(), p);
  pclose(p);
}

// Above xclip's and our own chunk size, so both sides go through INCR.
std::string large_text() {
  std::string s;
  while (s.size() < 1100 * 1000) s += "línea " + std::to_string(s.size()) + " ñ€😀\n";
  return s;
}

TEST(X11Clipboard, TextGoesBothWaysWithAnotherProgram) {
  Xvfb x;
  Clipboard& clip = system_clipboard();
  for (const std::string& text : {std::string("ñ€😀"), large_text()}) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(clip.write_text(text));
    EXPECT_EQ(clip.read_text(), text);  // served from our own copy
    std::string got = xclip_out();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    std::string targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_NE(targets.find("TARGETS"), std::string::npos) << targets;

    std::string theirs = "de xclip " + text;
    xclip_in(theirs);
    // xclip takes the selection a moment after its input is closed.
    std::optional<std::string> read;
    for (int i = 0; i < 100 && (read = clip.read_text()) == text; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), theirs.size());
    EXPECT_TRUE(*read == theirs);
  }
}

TEST(X11Clipboard, NoOwnerIsEmptyAndALostServerFailsUntilTheNextOne) {
  auto server = std::make_unique<Xvfb>();
  Clipboard& clip = system_clipboard();
  EXPECT_EQ(clip.read_text(), std::string());
  ASSERT_TRUE(clip.write_text("uno"));
  server->kill();
  EXPECT_EQ(clip.read_text(), std::nullopt);
  EXPECT_FALSE(clip.write_text("dos"));
  server = std::make_unique<Xvfb>();
  ASSERT_TRUE(clip.write_text("tres"));
  EXPECT_EQ(xclip_out(), "tres");
}

}  // namespace
}  // namespace tavro_agent::platform
