// Two channels of one machine against the real backend, as the window and the unattended
// agent can be on Linux: neither ends the other's stream (no reconnection, no back-off), and
// an operator's command is answered once, by the newest, then by the older once it is alone.
#include <gtest/gtest.h>

#include "fixture.h"
#include "presence_fixture.h"
#include "tavro_agent/base/clock.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(BackendTest, TwoChannelsOfOneMachineKeepTheirStreams) {
  signed_in();
  const std::string machine = "m-dos";
  client->register_machine({{"machine_id", machine}, {"hostname", "equipo"}, {"os", "Linux"}});
  tool_calls().reset();
  // Each channel has its own clock, so a back-off sleep by either one shows up in that clock's
  // sleeps().
  base::ManualClock clock_a(true), clock_b(true);
  // The channels get empty confirm, notify, session and approval callbacks. Only echo_tool
  // commands reach them here, so none of those callbacks are needed.
  auto channel = [&](base::ManualClock& clock) {
    PresenceDeps deps;
    deps.registry = &presence_registry();
    deps.clock = &clock;
    auto log = std::make_shared<RecordingStreamer::Log>();
    deps.make_streamer = [log](const std::string&, const std::string&, const std::string&) {
      return std::make_unique<RecordingStreamer>(log);
    };
    return std::make_unique<PresenceClient>(server->url(), *client->token(), machine,
                                            PresenceConfirm{}, PresenceNotify{}, PresenceSession{},
                                            PresenceApproval{}, deps);
  };
  auto answers = [&](const std::string& id) {
    int n = 0;
    const Json posted = server->posted();
    // Adds one for each posted result whose command_id matches; a boolean counts as 0 or 1.
    for (auto& r : posted["agent_results"]) n += r.value("command_id", "") == id;
    return n;
  };
  auto older = channel(clock_a);
  older->start();
  ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) == 1; }));
  auto newer = channel(clock_b);
  newer->start();
  ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) == 2; }));
  // A snapshot of the two live streams, compared later to prove that neither stream was closed and
  // reopened.
  const Json started = server->live_listeners()[machine];

  // Long enough for several keep-alives. A stream that one channel ended would show as a changed
  // snapshot, and a reconnect would show as a recorded sleep.
  std::this_thread::sleep_for(1500ms);  // several keep-alives
  EXPECT_EQ(server->live_listeners()[machine], started) << "a stream was reopened";
  EXPECT_TRUE(clock_a.sleeps().empty());
  EXPECT_TRUE(clock_b.sleeps().empty());

  server->push_presence(machine, {{"type", "tool_call"},
                                  {"command_id", "uno"},
                                  {"tool_name", "echo_tool"},
                                  {"args", {{"text", "a"}}}});
  ASSERT_TRUE(eventually([&] { return answers("uno") == 1; }));
  // With the newer channel gone, the older one is alone, and the second command must reach it.
  newer->stop();
  newer.reset();
  ASSERT_TRUE(eventually([&] { return server->listeners().value(machine, 0) == 1; }));
  server->push_presence(machine, {{"type", "tool_call"},
                                  {"command_id", "dos"},
                                  {"tool_name", "echo_tool"},
                                  {"args", {{"text", "b"}}}});
  ASSERT_TRUE(eventually([&] { return answers("dos") == 1; }));
  // Leaves time for a late duplicate answer to arrive before the counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers("uno"), 1);
  // Exactly two tool runs in total, one per command, across both channels.
  EXPECT_EQ(tool_calls().all().size(), 2u);
  older->stop();
}

}  // namespace
}  // namespace tavro_agent::testing
