// The headless agent's sequence over a manual clock: a scripted loopback backend answers
// me, handshake and register; the presence channel and the metrics reporter are recording
// fakes; the machine-wide file is a value the test rewrites.
#include "tavro_agent/headless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/api_client.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"

namespace tavro_agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::RawConnection;
using testing::RawHttpServer;
using testing::RawRequest;

// Returns the text between "Authorization: Bearer " and the following CRLF, or "" when the header
// is absent; for example, "Authorization: Bearer dev-1\r\n" gives "dev-1". When no CRLF follows,
// the oversized count makes substr take the rest of the headers.
std::string bearer(const RawRequest& r) {
  const std::string key = "Authorization: Bearer ";
  auto at = r.headers.find(key);
  if (at == std::string::npos) return "";
  auto end = r.headers.find("\r\n", at);
  return r.headers.substr(at + key.size(), end - at - key.size());
}

// unattended_enabled is always set; a test that needs a file without a token resets device_token
// afterwards, as WaitsForProvisioningThenGoesOnline does.
Identity provisioned(const std::string& mid, const std::string& token, bool auto_mode = false) {
  Identity id;
  id.machine_id = mid;
  id.device_token = token;
  id.auto_mode = auto_mode;
  id.unattended_enabled = true;
  return id;
}

// The fixture state is touched by the test thread, the server's handler and the agent's thread, so
// every shared field is read and written under mu.
class Headless : public ::testing::Test {
 public:
  // ---- the backend --------------------------------------------------------------------
  std::mutex mu;
  // Only bearer tokens in this set get past the backend's 401 check; tests call accept before the
  // agent may use a token.
  std::set<std::string> valid_tokens;
  // This is the handshake's "registered" answer; a register call sets it to true, so later
  // handshakes report the machine as known.
  bool registered = true;
  int me_failures = 0;    // 500 answers of me still to give
  std::string hang_path;  // requests to this path are held open
  // The server starts with a handler that does nothing; SetUp installs the real answer with
  // set_answer.
  RawHttpServer server{"/v1/agents/listen", [](const RawRequest&, RawConnection&) {}};

  // ---- the machine and the components --------------------------------------------------
  base::ManualClock clock;
  // This is the machine-wide identity that load_identity hands out, and nullopt stands for no file
  // at all.
  std::optional<Identity> file;
  // Fake components append their start and stop lines here in call order, which is what the order
  // assertions compare.
  std::vector<std::string> events;
  // This holds the callbacks last given to make_presence, so a test can drive confirm, notify and
  // session as the presence channel would.
  std::optional<RemoteCallbacks> callbacks;
  bool metrics_throw = false;
  // When set, this runs inside collect_inventory before the inventory is returned, so a test can
  // make the inventory throw.
  std::function<void()> inventory_hook;

  testing::TempDir dir;
  std::filesystem::path log_file = dir / "service.log";
  // Counts the sleeps next_sleep has already consumed, so each call waits for the next one.
  size_t sleeps_seen = 0;

  void SetUp() override {
    // Logging must point at the temp file before the agent starts, or log_count would find none of
    // its lines.
    ASSERT_TRUE(base::try_init_logging(log_file));
    server.set_answer([this](const RawRequest& r, RawConnection& c) {
      const std::string path = r.target;
      std::string hang;
      int status = 200;
      std::string body = "{}";
      {
        // Every decision is made under mu, and only hang_path is copied out; the reply itself is
        // written after the lock is released.
        std::lock_guard<std::mutex> lock(mu);
        hang = hang_path;
        // The token check comes first, so a rejected request never uses up one of the me_failures.
        if (!valid_tokens.count(bearer(r))) {
          status = 401;
          body = R"({"detail":"invalid token"})";
        } else if (path == "/v1/auth/me" && me_failures > 0) {
          --me_failures;
          status = 500;
        } else if (path == "/v1/auth/me") {
          body = R"({"email":"ana@example.com"})";
        } else if (path == "/v1/machines/handshake") {
          body = Json{{"registered", registered}}.dump();
        } else if (path == "/v1/machines/register") {
          // Registering flips the flag, so any later handshake in the same test answers
          // registered.
          registered = true;
        }
      }
      // This check runs outside the lock, so a held request does not block other handlers waiting
      // on mu.
      if (!hang.empty() && path == hang) {
        c.hold({});  // until the agent gives up the request
        return true;
      }
      c.write(RawHttpServer::respond(status, body));
      return true;
    });
  }

  void set_file(std::optional<Identity> id) {
    std::lock_guard<std::mutex> lock(mu);
    file = std::move(id);
  }
  void accept(const std::string& token) {
    std::lock_guard<std::mutex> lock(mu);
    valid_tokens.insert(token);
  }
  void event(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> lock(mu);
    // std::exchange returns the recorded events and leaves the vector empty, so each call sees
    // only what happened since the previous call.
    return std::exchange(events, {});
  }

  // The label carries the token and machine id the component was made with, so tests can tell
  // which identity each start or stop belongs to.
  struct Fake : HeadlessComponent {
    Fake(Headless* h, std::string what) : h(h), what(std::move(what)) {}
    void start() override { h->event(what + " start"); }
    void stop() override { h->event(what + " stop"); }
    Headless* h;
    std::string what;
  };

  HeadlessDeps deps() {
    HeadlessDeps d;
    d.backend_url = server.url();
    d.clock = &clock;
    // Each call returns a copy of file taken under the lock, so a set_file is seen at the agent's
    // next read.
    d.load_identity = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return file;
    };
    // This checks the URL the agent passes, keeps the callbacks for the test, and labels the fake
    // "presence <token> <mid>".
    d.make_presence = [this](const std::string& url, const std::string& token,
                             const std::string& mid, RemoteCallbacks cb) {
      EXPECT_EQ(url, server.url());
      {
        std::lock_guard<std::mutex> lock(mu);
        callbacks = cb;
      }
      return std::make_unique<Fake>(this, "presence " + token + " " + mid);
    };
    d.make_metrics = [this](const std::string&, const std::string& token,
                            const std::string& mid) -> std::unique_ptr<HeadlessComponent> {
      // The throw comes from the factory itself, which makes the agent handle a reporter that
      // cannot be built.
      if (metrics_throw) throw std::runtime_error("no metrics facility here");
      return std::make_unique<Fake>(this, "metrics " + token + " " + mid);
    };
    d.collect_inventory = [this](const std::string& mid) {
      if (inventory_hook) inventory_hook();
      // This object is what the register request carries as its body (see
      // RegistersAFreshMachineWithItsInventory).
      return Json{{"machine_id", mid}, {"hostname", "pc-1"}};
    };
    return d;
  }

  // Runs an agent on a thread of the test's own.
  struct Running {
    HeadlessAgent agent;
    std::thread thread;
    std::atomic<bool> done{false};
    // The agent is built before the thread starts, and the thread marks done only after run
    // returns.
    Running(HeadlessDeps d) : agent(std::nullopt, std::move(d)) {
      thread = std::thread([this] {
        agent.run();
        done = true;
      });
    }
    // Stops the agent and answers how long `run` took to return after it.
    std::chrono::milliseconds stop_and_join() {
      // Timing starts just before stop, so the result measures how fast run reacts rather than how
      // long it ran.
      auto t0 = std::chrono::steady_clock::now();
      agent.stop();
      thread.join();
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
    }
    ~Running() {
      // Stopping and joining here keeps a failed assertion from destroying a joinable std::thread,
      // which would call std::terminate.
      if (thread.joinable()) stop_and_join();
    }
  };

  /// The length of the agent's next sleep (it is asleep when this returns).
  std::chrono::milliseconds next_sleep() {
    // The pre-increment makes the n-th call wait for the n-th sleep, whose length sits at index
    // n-1; on failure the counter still advances and 0ms is returned.
    if (!clock.wait_for_sleeps(++sleeps_seen)) {
      ADD_FAILURE() << "the agent never slept a " << sleeps_seen << "th time";
      return 0ms;
    }
    return clock.sleeps()[sleeps_seen - 1];
  }
  /// Ends the current sleep and answers the next one's length.
  std::chrono::milliseconds after(std::chrono::milliseconds d) {
    // Advancing by exactly the sleep's length ends it, and next_sleep then waits for the agent to
    // start sleeping again.
    clock.advance(d);
    return next_sleep();
  }

  std::vector<std::string> requests(const std::string& path) {
    std::vector<std::string> out;
    // Each request becomes "token body", so a request with an empty body reads as "dev-1 ", with a
    // trailing space.
    for (const auto& r : server.recorded(path)) out.push_back(bearer(r) + " " + r.body);
    return out;
  }
  std::string log_text() { return testing::read_bytes(log_file); }
  size_t log_count(const std::string& needle) {
    std::string text = log_text();
    size_t n = 0;
    // Stepping one past each hit also counts matches that overlap.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
};

// kWaiting and kOnline are the agent's exact log lines, matched by log_count across the shared log
// file.
const std::string kWaiting = "no device_token yet (unattended not provisioned); waiting\u2026";
const std::string kOnline = "presence + metrics started; machine online (unattended)";

TEST_F(Headless, WaitsForProvisioningThenGoesOnline) {
  Running run(deps());
  // With no file at all, the agent checks again every 30 s.
  EXPECT_EQ(next_sleep(), 30s);
  EXPECT_EQ(after(30s), 30s);  // the file still has no token
  Identity half = provisioned("m-1", "");
  half.device_token.reset();
  set_file(half);
  EXPECT_EQ(after(30s), 30s);  // a file without a device_token is not provisioned
  // Nothing reaches the backend while the machine is unprovisioned.
  EXPECT_TRUE(server.recorded().empty());

  accept("dev-1");
  set_file(provisioned("m-1", "dev-1"));
  EXPECT_EQ(after(30s), 30s);  // now online: the next sleep is the recheck's
  EXPECT_EQ(requests("/v1/auth/me"), std::vector<std::string>{"dev-1 "});
  EXPECT_EQ(requests("/v1/machines/handshake"),
            std::vector<std::string>{R"(dev-1 {"machine_id":"m-1"})"});
  EXPECT_TRUE(requests("/v1/machines/register").empty());  // registered already
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"presence dev-1 m-1 start", "metrics dev-1 m-1 start"}));
  // The waiting line is logged three times, once per check that found no usable token: twice with
  // no file and once with the token-less file.
  EXPECT_EQ(log_count(kWaiting), 3u);
  EXPECT_EQ(log_count(kOnline), 1u);

  run.stop_and_join();
  auto ev = take_events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "presence dev-1 m-1 stop"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "metrics dev-1 m-1 stop"), ev.end());
  std::string text = log_text();
  EXPECT_NE(text.find("INFO tavro_agent.headless: HeadlessAgent starting (v"), std::string::npos);
  EXPECT_NE(text.find(", backend=" + server.url() + ")"), std::string::npos);
  EXPECT_NE(text.find("INFO tavro_agent.headless: HeadlessAgent stopped"), std::string::npos);
}

TEST_F(Headless, RegistersAFreshMachineWithItsInventory) {
  registered = false;
  accept("dev-1");
  set_file(provisioned("m-1", "dev-1"));
  Running run(deps());
  // One pass covers handshake, then register with the inventory, then online; the first sleep is
  // already the 30 s recheck.
  EXPECT_EQ(next_sleep(), 30s);
  EXPECT_EQ(requests("/v1/machines/register"),
            std::vector<std::string>{R"(dev-1 {"machine_id":"m-1","hostname":"pc-1"})"});
  EXPECT_EQ(log_count(kOnline), 1u);
}

TEST_F(Headless, BootstrapErrorsAreRetriedEveryTwentySeconds) {
  accept("dev-1");
  me_failures = 2;
  set_file(provisioned("m-1", "dev-1"));
  Running run(deps());
  // Failures retry every 20 s: sleeps of 20 s and 20 s follow the two 500 answers, and then 30 s
  // once online.
  EXPECT_EQ(next_sleep(), 20s);
  EXPECT_EQ(after(20s), 20s);
  EXPECT_EQ(after(20s), 30s);  // the third attempt goes online
  EXPECT_EQ(log_count("WARNING tavro_agent.headless: bootstrap retry: HTTP 500 for url " +
                      server.url() + "/v1/auth/me"),
            2u);
  EXPECT_EQ(log_count(kOnline), 1u);
}

// Part of the re-provisioning: a rejected token waits 120 s, and only a different token in the
// file is taken; the machine id stays the one the agent started with.
TEST_F(Headless, RejectedTokenSwitchesToTheReprovisionedOne) {
  set_file(provisioned("m-1", "old"));
  Running run(deps());
  // The token is rejected with 401, so the agent waits 120 s instead of the 20 s retry.
  EXPECT_EQ(next_sleep(), 120s);
  EXPECT_EQ(after(120s), 120s);  // same token in the file: tried again, rejected again
  EXPECT_EQ(requests("/v1/auth/me"), (std::vector<std::string>{"old ", "old "}));
  EXPECT_EQ(log_count("WARNING tavro_agent.headless: device_token rejected; waiting for "
                      "re-provision"),
            2u);

  accept("new");
  set_file(provisioned("m-2", "new", /*auto_mode=*/true));
  // The new token is accepted, so the agent goes online and the next sleep is the 30 s recheck.
  EXPECT_EQ(after(120s), 30s);
  EXPECT_EQ(requests("/v1/auth/me").back(), "new ");
  // The handshake still names m-1, though the file now says m-2.
  EXPECT_EQ(requests("/v1/machines/handshake").back(), R"(new {"machine_id":"m-1"})");
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"presence new m-1 start", "metrics new m-1 start"}));
  // The new identity is the one kept: its automatic mode decides.
  ASSERT_TRUE(callbacks);
  // The file's auto_mode is true, so confirm is answered true at once.
  EXPECT_EQ(callbacks->confirm("run_shell", "", Json::object())->peek(), std::optional(true));
}

TEST_F(Headless, FileRemovedDuringTheRejectedWaitMeansWaitingForProvisioning) {
  set_file(provisioned("m-1", "old"));
  Running run(deps());
  EXPECT_EQ(next_sleep(), 120s);
  set_file(std::nullopt);
  // With the file gone during the rejected wait, the agent falls back to the 30 s wait for
  // provisioning.
  EXPECT_EQ(after(120s), 30s);
  EXPECT_EQ(log_count(kWaiting), 1u);
  EXPECT_EQ(requests("/v1/auth/me").size(), 1u);  // nothing sent with the stale token

  accept("dev-2");
  set_file(provisioned("m-2", "dev-2"));  // provisioned afresh: its machine id now counts
  EXPECT_EQ(after(30s), 30s);
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"presence dev-2 m-2 start", "metrics dev-2 m-2 start"}));
}

TEST_F(Headless, OnlineAgentFollowsTheMachineWideFile) {
  accept("dev-1");
  accept("dev-2");
  set_file(provisioned("m-1", "dev-1"));
  Running run(deps());
  EXPECT_EQ(next_sleep(), 30s);
  take_events();

  // When the file is unchanged, the recheck sends no request and restarts nothing.
  EXPECT_EQ(after(30s), 30s);  // unchanged: nothing happens
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(requests("/v1/auth/me").size(), 1u);

  set_file(provisioned("m-1", "dev-2"));  // another device token: both restart with it
  EXPECT_EQ(after(30s), 30s);
  // Components stop in the reverse of their start order, metrics then presence, before both start
  // again with the new token.
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"metrics dev-1 m-1 stop", "presence dev-1 m-1 stop",
                                      "presence dev-2 m-1 start", "metrics dev-2 m-1 start"}));
  EXPECT_EQ(requests("/v1/auth/me").back(), "dev-2 ");

  set_file(std::nullopt);  // unattended access turned off
  EXPECT_EQ(after(30s), 30s);
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"metrics dev-2 m-1 stop", "presence dev-2 m-1 stop"}));
  // Only one waiting line has been logged, because this test's file had a token until now.
  EXPECT_EQ(log_count(kWaiting), 1u);
  EXPECT_EQ(after(30s), 30s);  // and it stays waiting
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Headless, RunsWithoutMetricsWhenTheReporterCannotBeMade) {
  metrics_throw = true;
  accept("dev-1");
  set_file(provisioned("m-1", "dev-1"));
  Running run(deps());
  EXPECT_EQ(next_sleep(), 30s);
  // Only presence starts, and the agent still reports itself online without metrics.
  EXPECT_EQ(take_events(), std::vector<std::string>{"presence dev-1 m-1 start"});
  EXPECT_EQ(log_count("metrics reporter not started: no metrics facility here"), 1u);
  EXPECT_EQ(log_count(kOnline), 1u);
}

TEST_F(Headless, ConfirmFollowsAutoModeAndOperatorsAreNotApproved) {
  for (bool auto_mode : {false, true}) {
    SCOPED_TRACE(auto_mode);
    // The clock is shared across iterations and keeps its earlier sleeps, so this waits for one
    // sleep beyond those already recorded.
    const size_t before = clock.sleeps().size();
    accept("dev-1");
    set_file(provisioned("m-1", "dev-1", auto_mode));
    {
      Running run(deps());
      ASSERT_TRUE(clock.wait_for_sleeps(before + 1));
      ASSERT_TRUE(callbacks);
      auto shot = callbacks->confirm("run_shell", "Ejecutar comando", Json{{"cmd", "ls"}});
      ASSERT_TRUE(shot);
      // The confirm is resolved at once with the identity's auto_mode; no operator is asked.
      EXPECT_EQ(shot->peek(), std::optional(auto_mode));  // answered at once
      EXPECT_FALSE(callbacks->approval);  // the channel answers "not approved" itself
      callbacks->notify("Ejecutar comando: run_shell");
      callbacks->session(true);
      callbacks->session(false);
    }
    // The log writes the flag as "True" or "False", for both the mode and the answer.
    const char* tf = auto_mode ? "True" : "False";
    EXPECT_EQ(
        log_count(std::string("unattended confirm tool=run_shell auto_mode=") + tf + " -> " + tf),
        1u);
    // Clearing callbacks makes the next iteration's ASSERT_TRUE check the channel that run
    // created.
    callbacks.reset();
  }
  // Each count is 2, one per iteration, because both agents log to the same file.
  EXPECT_EQ(log_count("remote activity: Ejecutar comando: run_shell"), 2u);
  EXPECT_EQ(log_count("remote session started"), 2u);
  EXPECT_EQ(log_count("remote session ended"), 2u);
}

// Every state ends within about a second of `stop`, and nothing starts after it.
TEST_F(Headless, StopEndsEveryStateAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Headless&)> arrange;  // before the agent runs
    std::function<void(Headless&)> reach;    // until the agent is in the state
    bool online;
  };
  // sleeping reaches the state once the agent has begun its next sleep.
  auto sleeping = [](Headless& h) { h.next_sleep(); };
  // held waits until the server has recorded a request to the path, then gives it 50 ms so the
  // agent is blocked on the open request.
  auto held = [](const std::string& path) {
    return [path](Headless& h) {
      ASSERT_TRUE(h.server.wait_for([&] { return !h.server.recorded(path).empty(); }));
      std::this_thread::sleep_for(50ms);  // the request is open and waiting
    };
  };
  const Case cases[] = {
      {"waiting for provisioning", [](Headless&) {}, sleeping, false},
      {"rejected wait", [](Headless& h) { h.set_file(provisioned("m-1", "bad")); }, sleeping,
       false},
      {"retry wait",
       [](Headless& h) {
         h.accept("t");
         // 100 failures keep the agent in the 20 s retry loop for the whole case.
         h.me_failures = 100;
         h.set_file(provisioned("m-1", "t"));
       },
       sleeping, false},
      {"me hanging",
       [](Headless& h) {
         h.accept("t");
         h.hang_path = "/v1/auth/me";
         h.set_file(provisioned("m-1", "t"));
       },
       held("/v1/auth/me"), false},
      {"handshake hanging",
       [](Headless& h) {
         h.accept("t");
         h.hang_path = "/v1/machines/handshake";
         h.set_file(provisioned("m-1", "t"));
       },
       held("/v1/machines/handshake"), false},
      {"online",
       [](Headless& h) {
         h.accept("t");
         h.set_file(provisioned("m-1", "t"));
       },
       sleeping, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headless& h = *this;
    // One fixture serves all cases, so the backend state and the file are reset before each
    // arrange.
    h.hang_path.clear();
    h.me_failures = 0;
    h.set_file(std::nullopt);
    h.take_events();
    c.arrange(h);
    {
      Running run(deps());
      c.reach(h);
      auto took = run.stop_and_join();
      // Each state must let run return in under a second after stop.
      EXPECT_LT(took, 1000ms);
    }
    auto ev = take_events();
    bool started = std::find(ev.begin(), ev.end(), "presence t m-1 start") != ev.end();
    EXPECT_EQ(started, c.online);
    if (c.online) {
      // When the online state was reached, the last event is a stop, so nothing started after stop
      // was called.
      EXPECT_EQ(ev.back().substr(ev.back().size() - 4), "stop");
    }
  }
  // Stopped before it ran: `run` returns without a request.
  HeadlessAgent early(std::nullopt, deps());
  early.stop();
  const size_t asked = server.recorded().size();
  early.run();
  EXPECT_EQ(server.recorded().size(), asked);
}

TEST_F(Headless, DeviceTokenIsInNoLogLine) {
  const std::string secret = "dev-SECRET-4f1c9";
  const std::string fresh = "dev-FRESH-77a0b";
  set_file(provisioned("m-1", secret));
  registered = false;
  // The inventory fails once with a text that carries the token (as a peer could echo it).
  int inventory_failures = 1;
  inventory_hook = [&] {
    if (inventory_failures-- > 0) throw std::runtime_error("collector said " + fresh);
  };
  Running run(deps());
  // The secret token was never accepted, so it is rejected and the agent waits 120 s.
  EXPECT_EQ(next_sleep(), 120s);  // rejected
  accept(fresh);
  set_file(provisioned("m-1", fresh));
  // The fresh token passes me and handshake, but the inventory for register throws, which gives
  // the 20 s retry.
  EXPECT_EQ(after(120s), 20s);  // the inventory failed: retry
  EXPECT_EQ(after(20s), 30s);   // online
  ASSERT_TRUE(callbacks);
  // A confirm is made so that its log line is among those checked for the token.
  callbacks->confirm("run_shell", "", Json::object());
  run.stop_and_join();
  std::string text = log_text();
  // The token inside the exception text is written as "***".
  EXPECT_NE(text.find("bootstrap retry: collector said ***"), std::string::npos);
  EXPECT_NE(text.find(kOnline), std::string::npos);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find(fresh), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro_agent
