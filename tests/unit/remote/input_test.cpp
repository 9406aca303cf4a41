// Input events as the operator's console sends them, applied to a recording device.
#include <gtest/gtest.h>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/platform/standin/recording_input.h"
#include "tavro_agent/remote_input.h"

namespace tavro_agent::remote {
namespace {

using base::Json;
using platform::Rect;
using Calls = std::vector<std::string>;

class RemoteInputTest : public ::testing::Test {
 protected:
  RemoteInputTest()
      : input(
            [this] {
              ++opened;
              return platform::RecordingInput::opener(device)();
            },
            clock) {}
  void TearDown() override { platform::set_corner_abort(true); }

  Calls apply(const Json& event, std::optional<Rect> geometry = Rect{1920, 0, 1920, 1080}) {
    device.clear();
    input.apply(event, geometry);
    return device.calls();
  }

  base::ManualClock clock{/*auto_advance=*/true};
  platform::RecordingInput device;
  int opened = 0;
  RemoteInput input;
};

TEST_F(RemoteInputTest, PointerEventsLandOnTheStreamedMonitor) {
  struct Case {
    Json event;
    Calls calls;
  } cases[] = {
      {{{"kind", "move"}, {"nx", 0.5}, {"ny", 0.5}}, {"move 2880,540"}},
      {{{"kind", "move"}, {"nx", 1.0}, {"ny", 1.0}}, {"move 3839,1079"}},
      {{{"kind", "move"}, {"nx", -0.5}, {"ny", "0.5"}}, {"move 1920,540"}},
      {{{"kind", "move"}}, {"move 1920,0"}},
      {{{"kind", "click"}, {"nx", 0.25}, {"ny", 0}, {"button", ""}},
       {"move 2400,0", "button left down", "button left up"}},
      {{{"kind", "click"}, {"nx", 0.25}, {"button", nullptr}},
       {"move 2400,0", "button left down", "button left up"}},
      {{{"kind", "down"}, {"nx", 0}, {"button", "right"}}, {"move 1920,0", "button right down"}},
      {{{"kind", "up"}, {"nx", 0}, {"button", "middle"}}, {"move 1920,0", "button middle up"}},
      {{{"kind", "scroll"}, {"dy", 3}}, {"wheel 3"}},
      {{{"kind", "scroll"}, {"dy", "-2"}}, {"wheel -2"}},
      {{{"kind", "scroll"}, {"dy", 100000}}, {"wheel 50"}},
      {{{"kind", "scroll"}}, {}},
      // Not ours to apply: nothing happens, nothing breaks.
      {{{"kind", "teleport"}}, {}},
      {{{"kind", 3}}, {}},
      {Json::array(), {}},
      {{{"kind", "click"}, {"button", "quinto"}}, {}},
      {{{"kind", "move"}, {"nx", "mitad"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.event), c.calls) << c.event.dump();
  EXPECT_FALSE(platform::corner_abort_enabled()) << "remote input switches the corner abort off";
}

TEST_F(RemoteInputTest, PointerEventsWaitForTheFirstFrame) {
  EXPECT_EQ(apply({{"kind", "move"}, {"nx", 0.5}}, std::nullopt), Calls{});
  EXPECT_EQ(apply({{"kind", "click"}}, std::nullopt), Calls{});
  EXPECT_EQ(apply({{"kind", "scroll"}, {"dy", 1}}, std::nullopt), Calls{"wheel 1"});
}

TEST_F(RemoteInputTest, KeysTextAndChords) {
  struct Case {
    Json event;
    Calls calls;
  } cases[] = {
      {{{"kind", "key"}, {"text", "Hola ñ €"}, {"key", "enter"}}, {"text Hola ñ €"}},
      {{{"kind", "key"}, {"text", ""}, {"key", "enter"}}, {"key enter down", "key enter up"}},
      {{{"kind", "key"}, {"key", "c"}, {"mods", {"ctrl"}}},
       {"key ctrl down", "key c down", "key c up", "key ctrl up"}},
      {{{"kind", "key"}, {"key", "t"}, {"mods", {"ctrl", "shift"}}},
       {"key ctrl down", "key shift down", "key t down", "key t up", "key shift up",
        "key ctrl up"}},
      {{{"kind", "key"}, {"key", "f5"}, {"mods", Json::array()}}, {"key f5 down", "key f5 up"}},
      {{{"kind", "key"}}, {}},
      {{{"kind", "key"}, {"key", "tecla-rara"}}, {}},
      {{{"kind", "key"}, {"key", "c"}, {"mods", {"ctrl", "hiper"}}}, {}},
      {{{"kind", "ctrl_alt_del"}},
       {"key ctrl down", "key alt down", "key delete down", "key delete up", "key alt up",
        "key ctrl up"}},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.event), c.calls) << c.event.dump();
}

TEST_F(RemoteInputTest, AFailedActionIsDroppedAndALostDeviceReopened) {
  apply({{"kind", "move"}});
  EXPECT_EQ(opened, 1);
  device.fail_on("button left down", "display perdido");
  EXPECT_NO_THROW(apply({{"kind", "click"}}));
  apply({{"kind", "move"}});
  EXPECT_EQ(opened, 2) << "the device is opened again after a failure";

  RemoteInput unusable(
      []() -> std::unique_ptr<platform::InputDevice> {
        throw platform::InputError("sin pantalla");
      },
      clock);
  EXPECT_NO_THROW(unusable.apply({{"kind", "move"}}, Rect{0, 0, 10, 10}));
}

}  // namespace
}  // namespace tavro_agent::remote
