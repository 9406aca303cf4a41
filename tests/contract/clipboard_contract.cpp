// The clipboard: text written is read back the same, whatever its characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "contract/contract_platform.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::contract {
namespace {

TEST(ClipboardContract, TextRoundTrip) {
  if (!have_display()) GTEST_SKIP() << "no display on this system";
  platform::Clipboard& clipboard = platform::native_clipboard();
  // Non-ASCII, a character outside the BMP (a surrogate pair in UTF-16), line ends, the empty
  // text: each must survive the system's encoding both ways.
  const std::string texts[] = {
      "Contrase\xC3\xB1"
      "a ma\xC3\xB1"
      "ana \xF0\x9F\x98\x80 listo",
      "l\xC3\xADnea 1\r\nl\xC3\xADnea 2\n\t\xE2\x82\xAC",
      "",
      std::string(70000, 'x') + "\xC3\xB1",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(clipboard.write_text(text)) << text.substr(0, 40);
    std::optional<std::string> got = clipboard.read_text();
    ASSERT_TRUE(got.has_value()) << text.substr(0, 40);
    // Compared whole, shown in part: the long text would fill the log.
    EXPECT_TRUE(*got == text) << "wrote " << text.size() << " bytes starting \""
                              << text.substr(0, 40) << "\", read " << got->size() << " starting \""
                              << got->substr(0, 40) << "\"";
  }
}

}  // namespace
}  // namespace tavro_agent::contract
