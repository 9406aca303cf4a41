/*
 * Tool calls and owner callbacks for the presence tests are recorded in memory so tests can check
 * them afterwards. Every test tool writes to one process-wide ToolCalls, which gate_tool also uses
 * as a barrier: each call counts itself as waiting and blocks until open_gate. Owner hands out the
 * confirm, notify, session and approval callbacks, which append to its vectors under its single
 * mutex and wake its condition variable, so card() and other waiters can block on them. eventually
 * polls any condition against real time.
 */
#include "presence_fixture.h"

#include <stdexcept>
#include <thread>

#include "tavro_agent/tools/tool.h"

namespace tavro_agent::testing {

// Wakes every waiter on cv, including gate and card waiters that share it, so each predicate is
// checked again after any recorded call.
void ToolCalls::record(const std::string& call) {
  std::lock_guard<std::mutex> l(mu);
  calls.push_back(call);
  cv.notify_all();
}
std::vector<std::string> ToolCalls::all() {
  std::lock_guard<std::mutex> l(mu);
  return calls;
}
// Sets gate_open back to false, so gate_tool calls made after a reset block again until the next
// open_gate. Threads that are already waiting are not woken.
void ToolCalls::reset() {
  std::lock_guard<std::mutex> l(mu);
  calls.clear();
  gate_waiting = 0;
  gate_open = false;
}
void ToolCalls::open_gate() {
  std::lock_guard<std::mutex> l(mu);
  gate_open = true;
  cv.notify_all();
}
// gate_waiting counts every gate_tool call since the last reset and never drops on release, so
// wait_gate(1) returns at once once any call has arrived. It returns false after 20 s.
bool ToolCalls::wait_gate(int n) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, std::chrono::seconds(20), [&] { return gate_waiting >= n; });
}

ToolCalls& tool_calls() {
  static ToolCalls calls;
  return calls;
}

namespace {

Json echo_tool(std::string text) {
  tool_calls().record("echo_tool:" + text);
  return Json{{"success", true}, {"echo", text}};
}
Json no_args_tool() {
  tool_calls().record("no_args_tool");
  return Json{{"success", true}};
}
Json flagged_tool(std::string path) {
  tool_calls().record("flagged_tool:" + path);
  return Json{{"success", true}, {"path", path}};
}
Json boom_tool() {
  tool_calls().record("boom_tool");
  throw std::runtime_error("se rompio");
}
// Works on the shared mutex directly instead of calling record, because record locks the same
// non-recursive mutex that is held here across the wait.
Json gate_tool(std::string label) {
  ToolCalls& c = tool_calls();
  std::unique_lock<std::mutex> l(c.mu);
  ++c.gate_waiting;
  c.cv.notify_all();
  // Waiting on the condition variable releases mu, so other tools and open_gate can proceed while
  // this call is held.
  c.cv.wait(l, [&] { return c.gate_open; });
  c.calls.push_back("gate_tool:" + label);
  return Json{{"success", true}, {"label", label}};
}

}  // namespace

// One registry for the whole process, built on first use with five rows in the "test" group. Only
// flagged_tool carries the true flag, and each tool's required arguments match its parameters.
tools::Registry& presence_registry() {
  static tools::Registry registry(
      {tools::ToolGroup{"test",
                        [](base::Os) {
                          using tools::required;
                          return std::vector<tools::ToolRow>{
                              tools::tool_row("echo_tool", false, "Repite un texto", echo_tool,
                                              {required("text")}),
                              tools::tool_row("no_args_tool", false, "Sin argumentos",
                                              no_args_tool, {}),
                              tools::tool_row("flagged_tool", true, "Toca una ruta",
                                              flagged_tool, {required("path")}),
                              tools::tool_row("boom_tool", false, "Falla", boom_tool, {}),
                              tools::tool_row("gate_tool", false, "Espera", gate_tool,
                                              {required("label")}),
                          };
                        }}},
      base::Os::Linux);
  return registry;
}

// The returned callback captures this, so the Owner must outlive any channel that holds it. Each
// question is stored as name|desc|args.dump() next to the card the test may answer.
PresenceConfirm Owner::confirm() {
  return [this](const std::string& name, const std::string& desc, const Json& args) {
    auto shot = std::make_shared<base::OneShot<bool>>();
    // The abandon hook is attached before the card is published, so an abandon can never go
    // uncounted.
    shot->on_abandon([this] {
      std::lock_guard<std::mutex> l(mu);
      ++abandoned;
      cv.notify_all();
    });
    std::lock_guard<std::mutex> l(mu);
    asked.push_back(name + "|" + desc + "|" + args.dump());
    cards.push_back(shot);
    cv.notify_all();
    return shot;
  };
}

PresenceNotify Owner::notify() {
  return [this](const std::string& summary) {
    std::lock_guard<std::mutex> l(mu);
    notices.push_back(summary);
  };
}

PresenceSession Owner::session(std::shared_ptr<RecordingStreamer::Log> streamer_log) {
  return [this, streamer_log](bool active) {
    // The streamer line is written and its lock released before Owner::mu is taken, so the two
    // mutexes are never held together.
    if (streamer_log) {
      std::lock_guard<std::mutex> l(streamer_log->mu);
      streamer_log->lines.push_back(active ? "session true" : "session false");
    }
    std::lock_guard<std::mutex> l(mu);
    sessions.push_back(active ? "true" : "false");
  };
}

PresenceApproval Owner::approval() {
  return [this](const std::string& op, const std::string& session_id) {
    std::unique_lock<std::mutex> l(mu);
    approvals.push_back(op + "|" + session_id);
    cv.notify_all();
    // The request is recorded and announced before blocking, so a test can see approvals_asked()
    // rise while the answer is still held. With hold_approvals false it returns approve at once.
    cv.wait(l, [&] { return !hold_approvals; });
    return approve;
  };
}

void Owner::release_approvals() {
  std::lock_guard<std::mutex> l(mu);
  hold_approvals = false;
  cv.notify_all();
}

std::shared_ptr<base::OneShot<bool>> Owner::card(size_t n) {
  std::unique_lock<std::mutex> l(mu);
  // Returns nullptr when fewer than n cards have been opened after 20 s.
  if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return cards.size() >= n; }))
    return nullptr;
  return cards[n - 1];
}

size_t Owner::approvals_asked() {
  std::lock_guard<std::mutex> l(mu);
  return approvals.size();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that becomes true during the final sleep
  // still counts. A zero limit checks exactly once.
  return pred();
}

}  // namespace tavro_agent::testing
