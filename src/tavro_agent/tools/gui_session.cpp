/*
 * Holds the process's single current automation session and admits gated actions. A Unit singleton
 * keeps the current SessionPtr atomically, a mutex that orders start, end, request_stop and
 * check_and_step, and a separately locked listener list. Those calls notify listeners while still
 * holding the unit lock, so events arrive in order. Tools enter through gate, which does an
 * unlocked is_active check and then check_and_step, which refuses or counts a step and returns the
 * admitting session. A GuiSession's capture, annotation and log folder sit behind its own field
 * lock, while its step count and stop flag are atomics that only Unit changes.
 */
#include "tavro_agent/tools/gui_session.h"

#include <chrono>
#include <vector>

#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::gui_session {

GuiSession::GuiSession(std::string purpose_, int max_steps_, double started_at_)
    : purpose(std::move(purpose_)), max_steps(max_steps_), started_at(started_at_) {}

std::optional<Capture> GuiSession::last_capture() const {
  std::lock_guard lock(fields_mu_);
  return last_capture_;
}

void GuiSession::set_last_capture(const Capture& c) {
  std::lock_guard lock(fields_mu_);
  last_capture_ = c;
}

std::shared_ptr<const Annotation> GuiSession::annotation() const {
  std::lock_guard lock(fields_mu_);
  return annotation_;
}

// The annotation is built before the lock is taken, so the lock covers only the pointer swap;
// readers holding an earlier pointer keep their unchanged map.
void GuiSession::set_annotation(Annotation elements) {
  auto fresh = std::make_shared<const Annotation>(std::move(elements));
  std::lock_guard lock(fields_mu_);
  annotation_ = std::move(fresh);
}

// `create` runs while fields_mu_ is held, so last_capture and annotation calls on this session
// wait until the folder exists.
std::filesystem::path GuiSession::log_dir(const std::function<std::filesystem::path()>& create) {
  std::lock_guard lock(fields_mu_);
  if (!log_dir_) log_dir_ = create();
  return *log_dir_;
}

std::optional<std::filesystem::path> GuiSession::cached_log_dir() const {
  std::lock_guard lock(fields_mu_);
  return log_dir_;
}

// The unit's state. `mu` orders start, end, request_stop and check_and_step (and their
// notifications); `current` is also read without it, hence atomic. The listener list has a
// lock of its own so that adding one never waits for a notification in progress.
struct Unit {
  std::mutex mu;
  std::atomic<SessionPtr> current;
  std::mutex listeners_mu;
  std::vector<Listener> listeners;

  static Unit& get() {
    static Unit unit;
    return unit;
  }

  // The list is copied so that listeners run without listeners_mu held, and a listener added
  // meanwhile does not disturb the iteration.
  void notify(const std::string& event, const Json& payload) {
    std::vector<Listener> copy;
    {
      std::lock_guard lock(listeners_mu);
      copy = listeners;
    }
    for (const auto& listener : copy) {
      try {
        listener(event, payload);
      } catch (...) {
        // A listener's failure must not disturb the session or the other listeners.
      }
    }
  }

  static void count_step(GuiSession& s) { s.steps_used_.fetch_add(1); }
  // The flag is set before the token is cancelled, so a waiter woken by the token already sees
  // stop_requested() true.
  static void set_stop(GuiSession& s) {
    s.stop_requested_.store(true);
    s.stopped_.cancel();
  }
};

namespace {

double wall_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

// The caller holds u.mu. A replaced session gets no "ended" notification, and a tool still holding
// its pointer keeps writing into it.
SessionPtr start_locked(Unit& u, const std::string& purpose, int max_steps) {
  auto session = std::make_shared<GuiSession>(purpose, max_steps, wall_seconds_now());
  u.current.store(session);
  Json payload = Json::object();
  payload["purpose"] = purpose;
  payload["max_steps"] = max_steps;
  u.notify("started", payload);
  return session;
}

}  // namespace

SessionPtr start(const std::string& purpose, int max_steps) {
  Unit& u = Unit::get();
  std::lock_guard lock(u.mu);
  return start_locked(u, purpose, max_steps);
}

SessionPtr start_if_none(const std::string& purpose, int max_steps) {
  Unit& u = Unit::get();
  std::lock_guard lock(u.mu);
  if (u.current.load()) return nullptr;
  return start_locked(u, purpose, max_steps);
}

void end(const std::string& reason) {
  Unit& u = Unit::get();
  std::lock_guard lock(u.mu);
  u.current.store(nullptr);
  Json payload = Json::object();
  payload["reason"] = reason;
  u.notify("ended", payload);
}

bool is_active() { return Unit::get().current.load() != nullptr; }

SessionPtr current() { return Unit::get().current.load(); }

void request_stop() {
  Unit& u = Unit::get();
  std::lock_guard lock(u.mu);
  SessionPtr s = u.current.load();
  if (!s) return;
  Unit::set_stop(*s);
  u.notify("stop_requested", Json::object());
}

// Refusals come in order: no session, stopped, then budget. With max_steps 3, calls seeing
// steps_used 0, 1 and 2 are admitted, and the count reaches 3; the fourth is refused. Stopped and
// budget refusals still return the session but count nothing. The payload carries the count after
// the increment.
Step check_and_step(const std::string& action_desc) {
  Unit& u = Unit::get();
  std::lock_guard lock(u.mu);
  SessionPtr s = u.current.load();
  if (!s) return Step{false, kNoSessionRefusal, nullptr};
  if (s->stop_requested()) return Step{false, kStoppedRefusal, s};
  if (s->steps_used() >= s->max_steps) {
    return Step{false, "Limite de " + std::to_string(s->max_steps) + " acciones alcanzado.", s};
  }
  Unit::count_step(*s);
  Json payload = Json::object();
  payload["steps_used"] = s->steps_used();
  payload["action"] = action_desc;
  u.notify("step", payload);
  return Step{true, std::nullopt, s};
}

void add_listener(Listener listener) {
  Unit& u = Unit::get();
  std::lock_guard lock(u.listeners_mu);
  u.listeners.push_back(std::move(listener));
}

// A session that ends between the unlocked check and check_and_step gives kNoSessionRefusal rather
// than the caller's own text.
Gate gate(const std::string& no_session_text, const std::string& action_desc) {
  if (!is_active()) return Gate{nullptr, failure(no_session_text)};
  Step step = check_and_step(action_desc);
  if (!step.admitted) return Gate{nullptr, failure(*step.error)};
  return Gate{std::move(step.session), std::nullopt};
}

// The unit lock is taken before the listener lock. Sessions already handed out keep their state
// and flags.
void reset_for_testing() {
  Unit& u = Unit::get();
  std::lock_guard lock(u.mu);
  u.current.store(nullptr);
  std::lock_guard llock(u.listeners_mu);
  u.listeners.clear();
}

}  // namespace tavro_agent::tools::gui_session
