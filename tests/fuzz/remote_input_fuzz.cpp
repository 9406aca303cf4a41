// The operator's input events and the names of the files it sends: no event throws, the
// pointer never leaves the monitor streamed, wheel steps stay bounded, every key a chord
// pressed is released; a received file's name is always one plain name in the folder.
#include <map>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/standin/recording_input.h"
#include "tavro_agent/remote_input.h"
#include "tavro_agent/remote_transfer.h"

namespace platform = tavro_agent::platform;
namespace remote = tavro_agent::remote;
namespace base = tavro_agent::base;

namespace {

void check_event(const std::string& text, const std::optional<platform::Rect>& geometry) {
  const fuzz::Json event = base::parse_or_discarded(text);
  if (event.is_discarded()) return;
  static base::ManualClock clock(true);
  platform::RecordingInput device;
  remote::RemoteInput input(platform::RecordingInput::opener(device), clock);
  input.apply(event, geometry);

  std::map<std::string, int> held;
  for (const std::string& call : device.calls()) {
    int a = 0, b = 0;
    if (std::sscanf(call.c_str(), "move %d,%d", &a, &b) == 2) {
      FUZZ_CHECK(geometry.has_value());
      FUZZ_CHECK(a >= geometry->left && a < geometry->left + std::max(geometry->width, 1));
      FUZZ_CHECK(b >= geometry->top && b < geometry->top + std::max(geometry->height, 1));
    } else if (std::sscanf(call.c_str(), "wheel %d", &a) == 1) {
      FUZZ_CHECK(a != 0 && a >= -remote::kMaxWheelSteps && a <= remote::kMaxWheelSteps);
    } else if (call.rfind("key ", 0) == 0) {
      size_t sp = call.rfind(' ');
      std::string name = call.substr(4, sp - 4);
      held[name] += call.compare(sp + 1, std::string::npos, "down") == 0 ? 1 : -1;
    }
  }
  for (const auto& [name, count] : held) FUZZ_CHECK(count == 0);
}

void check_name(const std::string& raw, bool windows) {
  const std::string name = remote::safe_file_name(raw, windows);
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(base::is_valid_utf8(name));
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  if (windows) {
    FUZZ_CHECK(name.find_first_of("<>:\"|?*") == std::string::npos);
    FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    base::logger("stream")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 5) return 0;
  const std::string rest = fuzz::bytes(data + 5, size - 5);
  switch (data[0] % 3) {
    case 0: {  // an event on a monitor made of the next bytes (none when the first is 0)
      std::optional<platform::Rect> geometry;
      if (data[1] != 0)
        geometry = platform::Rect{static_cast<int8_t>(data[1]) * 64,
                                  static_cast<int8_t>(data[2]) * 64, data[3] * 16, data[4] * 9};
      check_event(rest, geometry);
      break;
    }
    case 1:
      check_name(rest, false);
      break;
    default:
      check_name(rest, true);
  }
  return 0;
}
