/*
 * Tests the gui_session module on its own: opening and ending the single current session, the gate
 * that admits or refuses each action against the step limit and the stop flag, and the listeners
 * told of each event. Every test resets the module's global state before and after it runs.
 * Several tests race threads to check that admission, start_if_none and the creation of the log
 * folder each take effect exactly as often as allowed under contention.
 */
#include "tavro_agent/tools/gui_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gs = tavro_agent::tools::gui_session;
using gs::Json;

namespace {

class GuiSessionTest : public ::testing::Test {
 protected:
  // Resetting in both SetUp and TearDown keeps a session left open by a failed test out of the
  // next test.
  void SetUp() override { gs::reset_for_testing(); }
  void TearDown() override { gs::reset_for_testing(); }

  // Records every notification as "event payload".
  void record() {
    // The lambda copies the shared_ptr, so the vector stays alive as long as the listener does,
    // even after the fixture is gone. events() returns a copy.
    gs::add_listener(
        [log = log_](const std::string& e, const Json& p) { log->push_back(e + " " + p.dump()); });
  }
  std::vector<std::string> events() const { return *log_; }
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
};

// Eight threads try three times each, 24 attempts against a limit of 5. Exactly five must pass and
// every refusal must carry the limit message. The ready count and the go flag release all threads
// together to widen the race.
TEST_F(GuiSessionTest, EightThreadsRacingForFiveStepsAdmitExactlyFive) {
  gs::start("carrera", 5);
  std::atomic<int> admitted{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 3; ++k) {
        // gate both checks the limit and counts the step. For the count to stop at exactly five
        // under this race, the two must act as one step.
        gs::Gate g = gs::gate("Sin sesion activa.", "click 1,1");
        if (g.session)
          admitted.fetch_add(1);
        else
          errors[i] = g.refusal->at("error").get<std::string>();
      }
    });
  }
  while (ready.load() < 8) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(gs::current()->steps_used(), 5);
  for (const auto& e : errors) {
    // Only threads refused at least once have an error to check. A thread whose three tries all
    // passed leaves its slot empty.
    if (!e.empty()) {
      EXPECT_EQ(e, "Limite de 5 acciones alcanzado.");
    }
  }
}

// Eight concurrent start_if_none calls must open exactly one session. The winner stays current,
// and a later call returns null instead of replacing it.
TEST_F(GuiSessionTest, RacingStartsOpenOneSession) {
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (gs::start_if_none("p", 5)) opened.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  gs::SessionPtr first = gs::current();
  EXPECT_EQ(gs::start_if_none("q", 5), nullptr);
  EXPECT_EQ(gs::current(), first);
}

// A Gate holds the session that admitted the call. So a call still running after end writes into
// that old session and never into the session opened after it.
TEST_F(GuiSessionTest, CallAdmittedBeforeEndWritesOnlyIntoItsOwnSession) {
  gs::start("primera", 10);
  gs::Gate g = gs::gate("Sin sesion activa.", "screenshot");
  ASSERT_TRUE(g.session);
  gs::end("completed");
  gs::SessionPtr fresh = gs::start("segunda", 10);

  // The old call finishes now, writing through the session that admitted it.
  gs::Capture c;
  c.logical_w = 1920;
  c.image_w = 1280;
  g.session->set_last_capture(c);
  g.session->set_annotation({{1, gs::MarkedElement{"ButtonControl", "Aceptar", "", {}, {}, {}}}});

  EXPECT_NE(fresh, g.session);
  EXPECT_EQ(gs::current(), fresh);
  // The new session starts empty: no capture, no annotation and zero steps.
  EXPECT_FALSE(fresh->last_capture().has_value());
  EXPECT_EQ(fresh->annotation(), nullptr);
  EXPECT_EQ(fresh->steps_used(), 0);
  EXPECT_EQ(g.session->last_capture(), c);
}

// Once the limit is spent, gate refuses but the session stays active. A stop request then takes
// precedence in the error text. Only end makes the session inactive, and after it the error
// becomes the no-session text.
TEST_F(GuiSessionTest, RefusalsInOrderAndSessionStaysOpen) {
  gs::start("presupuesto", 3);
  for (int i = 1; i <= 3; ++i) {
    gs::Step s = gs::check_and_step("press enter");
    EXPECT_TRUE(s.admitted) << i;
    EXPECT_EQ(s.session->steps_used(), i);
  }
  // A session exists here, so the caller's no-session text is unused, and the limit message is
  // built from max_steps, 3.
  gs::Gate over = gs::gate("Sin sesion activa.", "press enter");
  ASSERT_TRUE(over.refusal);
  EXPECT_EQ(*over.refusal,
            (Json{{"success", false}, {"error", "Limite de 3 acciones alcanzado."}}));
  EXPECT_TRUE(gs::is_active());
  EXPECT_EQ(gs::current()->steps_used(), 3);

  // Stopped and spent: the stop is reported.
  gs::request_stop();
  EXPECT_EQ(gs::check_and_step("x").error, "Sesion detenida por el usuario.");
  EXPECT_TRUE(gs::is_active());

  gs::end();
  EXPECT_FALSE(gs::is_active());
  EXPECT_EQ(gs::check_and_step("x").error,
            "Sin sesion de automatizacion activa. Llama primero a gui_session_start.");
}

// A stop refuses calls even with 99 steps left. The refused call does not use a step, so
// steps_used stays at 1.
TEST_F(GuiSessionTest, StoppedSessionRefusesWithStepsLeft) {
  gs::start("parar", 100);
  ASSERT_TRUE(gs::check_and_step("a").admitted);
  gs::request_stop();
  gs::Gate g = gs::gate("Sin sesion activa.", "type 3 chars");
  ASSERT_TRUE(g.refusal);
  EXPECT_EQ(g.refusal->at("error"), "Sesion detenida por el usuario.");
  EXPECT_EQ(gs::current()->steps_used(), 1);
}

// Without a session, gate returns the text the caller supplied, so each tool can word its own
// refusal. request_stop with nothing open notifies no one, while end notifies "ended" with its
// reason either way.
TEST_F(GuiSessionTest, GateWithoutSessionGivesToolTextAndCountsNothing) {
  record();
  gs::Gate g = gs::gate("Sin sesion activa. Llama gui_session_start primero.", "screenshot");
  ASSERT_TRUE(g.refusal);
  EXPECT_EQ(g.session, nullptr);
  EXPECT_EQ(*g.refusal, (Json{{"success", false},
                              {"error", "Sin sesion activa. Llama gui_session_start primero."}}));
  gs::request_stop();  // nothing to stop: nobody told
  EXPECT_TRUE(events().empty());
  gs::end("x");  // no session: still told
  EXPECT_EQ(events(), (std::vector<std::string>{R"(ended {"reason":"x"})"}));
}

// end() with no reason reports "completed". Each event carries its own payload: the purpose and
// limit on start, the running count and action text on each step, and nothing on a stop request.
TEST_F(GuiSessionTest, NotificationsInOrderWithTheirPayloads) {
  record();
  gs::start("Configurar correo", 7);
  gs::check_and_step("click 10,20");
  gs::request_stop();
  gs::end();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(started {"purpose":"Configurar correo","max_steps":7})",
                          R"(step {"steps_used":1,"action":"click 10,20"})",
                          "stop_requested {}",
                          R"(ended {"reason":"completed"})",
                      }));
}

// Exceptions of any type thrown by listeners, a std::runtime_error or a bare int, do not escape.
// The step is still counted, and the listener registered after them still receives it.
TEST_F(GuiSessionTest, RaisingListenerNeitherBlocksAdmissionNorLaterListeners) {
  gs::add_listener([](const std::string& e, const Json&) {
    if (e == "step") throw std::runtime_error("boom");
  });
  gs::add_listener([](const std::string&, const Json&) { throw 42; });
  record();
  gs::start("p", 2);
  gs::Step s = gs::check_and_step("move 1,1");
  EXPECT_TRUE(s.admitted);
  EXPECT_EQ(s.session->steps_used(), 1);
  EXPECT_EQ(events().back(), R"(step {"steps_used":1,"action":"move 1,1"})");
}

// A listener added while "started" is being dispatched is not called for that same event, only
// from "ended" on.
TEST_F(GuiSessionTest, ListenerAddedDuringNotificationWaitsForTheNextOne) {
  auto late_calls = std::make_shared<int>(0);
  gs::add_listener([late_calls](const std::string& e, const Json&) {
    if (e == "started")
      gs::add_listener([late_calls](const std::string&, const Json&) { ++*late_calls; });
  });
  gs::start("p", 2);
  EXPECT_EQ(*late_calls, 0);
  gs::end();
  EXPECT_EQ(*late_calls, 1);
}

// A maker that throws passes its exception out and leaves nothing cached, so a later call can try
// again. Then four threads racing on log_dir run the maker once, and all of them get its path.
TEST_F(GuiSessionTest, LogDirMadeOnceAndNotCachedWhenMakingFails) {
  gs::GuiSession s("p", 5, 0.0);
  EXPECT_THROW(s.log_dir([]() -> std::filesystem::path { throw std::runtime_error("disco"); }),
               std::runtime_error);
  EXPECT_FALSE(s.cached_log_dir());
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(s.log_dir([&] {
        made.fetch_add(1);
        return std::filesystem::path("/tmp/a");
      }),
                std::filesystem::path("/tmp/a"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(s.cached_log_dir(), std::filesystem::path("/tmp/a"));
}

}  // namespace
