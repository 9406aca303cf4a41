/*
 * Runs the unattended agent. It waits until the machine-wide identity has a device token, then
 * bootstraps with the backend, registering the machine when the handshake does not know it. After
 * that it starts the presence and metrics components and re-reads the identity periodically: a
 * replaced token restarts the bootstrap, and a removed token returns to waiting. Dependencies in
 * HeadlessDeps can be injected, and fill_defaults supplies the rest. The loop lives in a shared
 * State, so stop() from another thread cancels every wait and stops presence under the same mutex
 * that start_components takes.
 */
#include "tavro_agent/headless.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tavro_agent/api_client.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/interrupt.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/config.h"
#include "tavro_agent/inventory.h"
#include "tavro_agent/monitor.h"
#include "tavro_agent/presence_client.h"
#include "tavro_agent/version.h"

namespace tavro_agent {

namespace {

auto log() { return base::logger("headless"); }

const char* py_bool(bool v) { return v ? "True" : "False"; }

// True only when there is an identity and its token is present and non-empty.
bool has_token(const std::optional<Identity>& id) {
  return id && id->device_token && !id->device_token->empty();
}

// An error's text for a log line, with the device token masked should a peer echo it back.
std::string masked(std::string text, const std::string& token) {
  if (token.empty()) return text;
  // The search resumes three characters past the start of the match, just after the inserted
  // "***". Example: token "abc" in "x abc abc" gives "x *** ***".
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "***");
  }
  return text;
}

class PresenceComponent : public HeadlessComponent {
 public:
  // The callbacks are moved into the client, which holds them for the channel's lifetime.
  PresenceComponent(const std::string& url, const std::string& token, const std::string& mid,
                    RemoteCallbacks cb)
      : client_(url, token, mid, std::move(cb.confirm), std::move(cb.notify), std::move(cb.session),
                std::move(cb.approval)) {}
  void start() override { client_.start(); }
  void stop() override { client_.stop(); }

 private:
  PresenceClient client_;  // its destructor waits for the channel's thread
};

class MetricsComponent : public HeadlessComponent {
 public:
  MetricsComponent(const std::string& url, const std::string& token, const std::string& mid)
      : reporter_(url, token, mid) {}
  void start() override { reporter_.start(); }
  void stop() override { reporter_.stop(); }

 private:
  MetricsReporter reporter_;
};

// Every dependency the caller left unset is replaced by the production one, so tests only inject
// what they need.
void fill_defaults(HeadlessDeps& d) {
  if (d.backend_url.empty()) d.backend_url = BACKEND_URL();
  if (!d.load_identity) d.load_identity = [] { return load_machine_identity(); };
  if (!d.make_client) {
    d.make_client = [](const std::string& url, const std::string& token) {
      return std::make_unique<BackendClient>(url, token);
    };
  }
  if (!d.make_presence) {
    d.make_presence = [](const std::string& url, const std::string& token, const std::string& mid,
                         RemoteCallbacks cb) -> std::unique_ptr<HeadlessComponent> {
      return std::make_unique<PresenceComponent>(url, token, mid, std::move(cb));
    };
  }
  if (!d.make_metrics) {
    d.make_metrics = [](const std::string& url, const std::string& token,
                        const std::string& mid) -> std::unique_ptr<HeadlessComponent> {
      return std::make_unique<MetricsComponent>(url, token, mid);
    };
  }
  if (!d.collect_inventory) {
    d.collect_inventory = [](const std::string& mid) {
      return tavro_agent::collect_inventory(mid);
    };
  }
  if (!d.clock) d.clock = &base::Clock::steady();
}

// What the presence callbacks read; apart from the agent's state so that the channel, which
// holds the callbacks, does not keep the agent alive.
struct Setting {
  std::mutex mu;
  bool auto_mode = false;

  bool get() {
    std::lock_guard<std::mutex> lock(mu);
    return auto_mode;
  }
  void set(bool v) {
    std::lock_guard<std::mutex> lock(mu);
    auto_mode = v;
  }
};

RemoteCallbacks headless_callbacks(std::shared_ptr<Setting> setting) {
  RemoteCallbacks cb;
  // A tool is confirmed exactly when auto mode is on, as read at the time of the call.
  cb.confirm = [setting](const std::string& tool, const std::string&, const base::Json&) {
    const bool auto_mode = setting->get();
    const bool answer = auto_mode;
    log()->info("unattended confirm tool={} auto_mode={} -> {}", tool, py_bool(auto_mode),
                py_bool(answer));
    auto shot = std::make_shared<base::OneShot<bool>>();
    // Returned already set, so the caller receives the answer without waiting.
    shot->set(answer);
    return shot;
  };
  cb.notify = [](const std::string& summary) { log()->info("remote activity: {}", summary); };
  cb.session = [](bool active) { log()->info("remote session {}", active ? "started" : "ended"); };
  // No approval callback: the channel answers every connection request "not approved".
  return cb;
}

}  // namespace

// Owned through a shared_ptr by HeadlessAgent and held by run, and shared with stop() from another
// thread.
struct HeadlessAgent::State {
  std::optional<Identity> initial;
  HeadlessDeps deps;
  base::CancellationToken stopping;
  std::shared_ptr<Setting> setting = std::make_shared<Setting>();

  std::mutex mu;  // guards the components against `stop` from another thread
  std::unique_ptr<HeadlessComponent> presence;
  std::unique_ptr<HeadlessComponent> metrics;

  enum class Outcome { kStopped, kOnline, kUnprovisioned, kTokenChanged };

  bool stopped() const { return stopping.cancelled(); }
  /// Waits on the clock; true when the agent was stopped meanwhile.
  bool wait(std::chrono::seconds d) {
    // The cancellation token ends the sleep early when stop() is called.
    deps.clock->sleep_for(d, stopping);
    return stopped();
  }

  std::optional<Identity> load() {
    try {
      // A read failure is logged and treated the same as "not provisioned".
      return deps.load_identity();
    } catch (const std::exception& e) {
      log()->warn("machine-wide identity not read: {}", e.what());
      return std::nullopt;
    }
  }

  /// Step 2: false when stopped before a device token appeared.
  bool wait_for_provisioning(std::optional<Identity>& id) {
    while (!has_token(id)) {
      if (stopped()) return false;
      log()->info("no device_token yet (unattended not provisioned); waiting\u2026");
      if (wait(kProvisionWait)) return false;
      // Re-read after each wait, so a token written while waiting is noticed within
      // kProvisionWait.
      id = load();
    }
    return true;
  }

  /// Step 4. A rejected token waits for another; a file removed meanwhile means the machine is
  /// no longer provisioned.
  Outcome bootstrap(BackendClient& client, const std::string& mid, std::optional<Identity>& id) {
    while (!stopped()) {
      // Captured per attempt, both to tell whether a re-read identity brings a new token and to
      // mask the token in log lines.
      const std::string token = client.token().value_or("");
      try {
        client.me(stopping);
        if (!client.handshake(mid, stopping)) {
          // Only a machine the handshake does not know is registered, with a fresh inventory.
          client.register_machine(deps.collect_inventory(mid), stopping);
        }
        return Outcome::kOnline;
      } catch (const AuthError&) {
        log()->warn("device_token rejected; waiting for re-provision");
        if (wait(kRejectedWait)) return Outcome::kStopped;
        std::optional<Identity> fresh = load();
        if (!has_token(fresh)) {
          log()->info("machine-wide identity without a device_token; waiting for provisioning");
          return Outcome::kUnprovisioned;
        }
        // When the token is unchanged, the loop retries with the same token after the
        // kRejectedWait already spent.
        if (*fresh->device_token != token) {
          client.set_token(*fresh->device_token);
          id = std::move(fresh);
          setting->set(id->auto_mode);
        }
      } catch (const std::exception& e) {
        if (stopped()) return Outcome::kStopped;  // the request was abandoned by stop
        log()->warn("bootstrap retry: {}", masked(e.what(), token));
        if (wait(kRetryWait)) return Outcome::kStopped;
      }
    }
    return Outcome::kStopped;
  }

  void start_components(const std::string& token, const std::string& mid) {
    // Built outside the lock, so a slow construction does not hold up stop(). A construction
    // failure propagates to run's retry.
    std::unique_ptr<HeadlessComponent> p =
        deps.make_presence(deps.backend_url, token, mid, headless_callbacks(setting));
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked under the mutex that stop() takes: either stop() finds the presence component and
      // stops it, or this sees the cancellation and drops it.
      if (stopped()) return;  // `stop` came first: nothing may start after it
      presence = std::move(p);
      presence->start();
    }
    std::unique_ptr<HeadlessComponent> m;
    try {
      m = deps.make_metrics(deps.backend_url, token, mid);
      // A null component counts as a failure, so it is logged like a throw.
      if (!m) throw std::runtime_error("no metrics reporter");
    } catch (const std::exception& e) {
      // Metrics are optional: presence keeps running without them.
      log()->error("metrics reporter not started: {}", masked(e.what(), token));
    }
    if (m) {
      std::lock_guard<std::mutex> lock(mu);
      m->start();
      metrics = std::move(m);
    }
  }

  void stop_components() {
    // Moved out under the lock, so stop() and later calls find nothing left to stop.
    std::unique_ptr<HeadlessComponent> p, m;
    {
      std::lock_guard<std::mutex> lock(mu);
      p = std::move(presence);
      m = std::move(metrics);
    }
    // Metrics are stopped before presence.
    if (m) m->stop();
    if (p) p->stop();
    // Destroyed outside the lock: the presence channel waits for its thread.
    m.reset();
    p.reset();
  }

  /// Steps 6 to 9, with the online re-read of the machine-wide identity.
  Outcome online(const std::string& token, const std::string& mid, std::optional<Identity>& id) {
    start_components(token, mid);
    if (stopped()) return Outcome::kStopped;
    log()->info("presence + metrics started; machine online (unattended)");
    // Each pass waits kOnlineRecheck and ends with kStopped once the agent is stopped.
    while (!wait(kOnlineRecheck)) {
      std::optional<Identity> fresh = load();
      if (!has_token(fresh)) {
        stop_components();
        log()->info("unattended access turned off (no device_token); presence + metrics stopped");
        return Outcome::kUnprovisioned;
      }
      if (*fresh->device_token != token) {
        stop_components();
        log()->info("device_token replaced; restarting presence + metrics");
        id = std::move(fresh);
        setting->set(id->auto_mode);
        return Outcome::kTokenChanged;
      }
      // Auto mode follows the file even when the token stays the same.
      setting->set(fresh->auto_mode);
    }
    return Outcome::kStopped;
  }

  void run() {
    log()->info("HeadlessAgent starting (v{}, backend={})", kVersion, deps.backend_url);
    // An identity passed to the constructor is used first, and later ones come from the file.
    std::optional<Identity> id = initial ? initial : load();
    std::optional<std::string> mid;  // the one of the identity found while waiting
    while (!stopped()) {
      if (!has_token(id)) {
        // Forgotten when unprovisioned, so a newly provisioned identity can bring another machine
        // id.
        mid.reset();
        if (!wait_for_provisioning(id)) break;
      }
      // Set only when no machine id is held, so a replaced token keeps running as the same
      // machine.
      if (!mid) mid = id->machine_id;
      setting->set(id->auto_mode);
      const std::string token = *id->device_token;
      try {
        std::unique_ptr<BackendClient> client = deps.make_client(deps.backend_url, token);
        Outcome o = bootstrap(*client, *mid, id);
        if (o == Outcome::kStopped) break;
        if (o == Outcome::kUnprovisioned) {
          id.reset();
          continue;
        }
        // The client's current token, because bootstrap may have swapped it through set_token.
        o = online(client->token().value_or(""), *mid, id);
        if (o == Outcome::kStopped) break;
        if (o == Outcome::kUnprovisioned) id.reset();
        // kTokenChanged: bootstrap again with the new token, for the same machine
      } catch (const std::exception& e) {
        // A component that cannot be made (client, presence channel) is retried like a
        // failed bootstrap; the agent never ends on its own.
        stop_components();
        // The token here is the one the attempt began with, and it is masked before logging.
        log()->warn("bootstrap retry: {}", masked(e.what(), token));
        if (wait(kRetryWait)) break;
      }
    }
    // Reached on every exit from the loop, so no component outlives run.
    stop_components();
    log()->info("HeadlessAgent stopped");
  }
};

HeadlessAgent::HeadlessAgent(std::optional<Identity> identity, HeadlessDeps deps)
    : s_(std::make_shared<State>()) {
  s_->initial = std::move(identity);
  // Defaults are filled before the dependencies are stored, so State never sees an unset
  // dependency.
  fill_defaults(deps);
  s_->deps = std::move(deps);
}

// Stops the agent, so a run still in progress on another thread ends its waits.
HeadlessAgent::~HeadlessAgent() { stop(); }

void HeadlessAgent::run() {
  // A local reference keeps the state alive until run returns.
  std::shared_ptr<State> s = s_;
  s->run();
}

void HeadlessAgent::stop() {
  // Cancelled first, so waits and in-flight requests end before the lock is taken. Metrics are
  // left to the stop_components call at the end of run.
  s_->stopping.cancel();
  std::lock_guard<std::mutex> lock(s_->mu);
  try {
    if (s_->presence) s_->presence->stop();
  } catch (const std::exception& e) {
    // A failure is logged instead of propagating, since stop() also runs in the destructor.
    log()->warn("presence stop failed: {}", e.what());
  }
}

void init_service_logging() {
  const std::filesystem::path primary = PROGRAM_DATA_DIR() / "service.log";
  std::string why;
  // The machine-wide folder is tried first and the per-user folder second. When the fallback is
  // used, the primary's failure reason is logged in it.
  if (base::try_init_logging(primary, true, &why)) return;
  const std::filesystem::path fallback = APP_DIR() / "service.log";
  std::string why_fallback;
  if (base::try_init_logging(fallback, true, &why_fallback)) {
    log()->warn("service log in {}: {}", fallback.string(), why);
    return;
  }
  // Neither folder takes the file: the lines stay on standard error rather than nowhere.
  log()->error("service log not opened: {}; {}", why, why_fallback);
}

int run_headless() {
  HeadlessAgent agent;
  // An interrupt calls stop(), which ends run. The function then always returns 0.
  base::InterruptGuard guard([&agent] { agent.stop(); });
  agent.run();
  return 0;
}

}  // namespace tavro_agent
