// Agents and presence: the presence stream, results and approvals, metrics, the action log.
#include <cstdio>
#include <ctime>

#include "impl.h"

namespace radaduv::devserver {

using namespace std::chrono_literals;

namespace {

// Returns the member only when body is an object and the member is a string. A missing key, a
// number or a non-object gives "", and callers treat "" as absent.
std::string string_member(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

}  // namespace

// Claims only two GET paths and three POST paths; any other request passes on with nullopt. After
// refuse's checks each path goes to its own handler.
std::optional<bool> DevServer::Impl::route_agents(Call& c) {
  auto& sock = c.sock;
  auto& req = c.req;
  const std::string& path = c.q.path;
  bool get = c.method == "GET", post = c.method == "POST";
  if (!(get && (path == "/v1/agents/actions" || path == "/v1/agents/listen")) &&
      !(post && (path == "/v1/agents/result" || path == "/v1/agents/approval" ||
                 path == "/v1/agents/metrics")))
    return std::nullopt;
  if (auto refused = refuse(c)) return refused;
  const TokenInfo& who = *c.who;
  if (path == "/v1/agents/actions") {
    // A limit that is not plain digits, or is longer than 18 digits, falls back to 50. to_int
    // rejects a '-', so the limit is never negative.
    int64_t limit = to_int(c.q.get("limit", "50")).value_or(50);
    // A device token stands for its machine: it sees that machine's actions only.
    return send_json(sock, req, 200, store.list_actions(who.user.id, limit, who.machine_id));
  }
  // listen holds the connection as a stream until it ends.
  if (path == "/v1/agents/listen") return listen(sock, req, who, c.q);
  if (path == "/v1/agents/result") return agent_result(c);
  if (path == "/v1/agents/approval") return approval(c);
  // Only POST /v1/agents/metrics is left at this point.
  return metrics(c);
}

// Takes the machine from the body, or from the device token. Every post is logged, but the figures
// are stored and announced only for a machine registered to this account. An unknown machine, or
// no machine at all, is only logged and acknowledged.
bool DevServer::Impl::metrics(Call& c) {
  const TokenInfo& who = *c.who;
  std::string machine = string_member(*c.body, "machine_id");
  if (machine.empty()) machine = who.machine_id;
  if (elsewhere(who, machine)) return refuse_elsewhere(c);
  // With no machine there is no lookup, and owner stays nullopt.
  auto owner = machine.empty() ? std::nullopt : store.machine_owner(machine);
  // Another account's machine: its operators would read these figures as that machine's.
  if (owner && *owner != who.user.id)
    return detail(c.sock, c.req, 403, "El equipo no está registrado en esta cuenta");
  store.add_post("metrics", who.user.id, *c.body);
  // A body that is not an object is logged but not stored as the last metrics.
  if (owner && c.body->is_object()) {
    store.set_last_metrics(machine, *c.body);
    // emit is called with mu held here, as it is everywhere in this file.
    std::lock_guard<std::mutex> lock(mu);
    emit(machine, machine_json(machine));
  }
  return send_json(c.sock, c.req, 200, {{"ok", true}});
}

// A device token is limited to its own machine. Any token then also needs the machine to be
// registered to its account right now, so a device token of machine A answers false once A belongs
// to another account.
bool DevServer::Impl::caller_has_machine(const TokenInfo& who, const std::string& machine) {
  if (who.kind == "device" && who.machine_id != machine) return false;
  auto owner = store.machine_owner(machine);  // a device token too, once the machine moved
  return owner && *owner == who.user.id;
}

// Records the refused post with its kind, status and body in refused_posts under mu, then writes
// the error answer.
bool DevServer::Impl::refuse(Call& c, const char* kind, int status, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu);
    refused_posts.push_back(
        {{"kind", kind}, {"status", status}, {"detail", text}, {"body", *c.body}});
  }
  return detail(c.sock, c.req, status, text);
}

// The post is logged before any check, so refused results appear in the log too. The command's
// machine is looked up, ownership is checked, and only the first result changes the command.
bool DevServer::Impl::agent_result(Call& c) {
  const Json& body = *c.body;
  store.add_post("agent_result", c.who->user.id, body);
  auto refused = [&](int status, const std::string& text) {
    return refuse(c, "agent_result", status, text);
  };
  std::string id = string_member(body, "command_id");
  if (id.empty()) return refused(422, "command_id required");
  std::string machine;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The machine is copied out and mu is released, because caller_has_machine goes to the store.
    auto it = commands.find(id);
    if (it != commands.end()) machine = it->second.machine;
  }
  if (machine.empty()) return refused(404, "Comando desconocido");
  if (!caller_has_machine(*c.who, machine))
    return refused(403, "El comando no se envió a este equipo");
  // Only the JSON boolean true counts as success. A missing member or a string "true" counts as
  // failure.
  bool success = body.is_object() && body.contains("success") && body["success"] == true;
  {
    std::lock_guard<std::mutex> lock(mu);
    Command& cmd = commands[id];
    if (cmd.state != "sent") {  // the first result wins; a repeat is only counted
      ++result_repeats[id];
      return send_json(c.sock, c.req, 200, {{"ok", true}, {"repeated", true}});
    }
    // Moving out of "sent" is what makes any later result a repeat.
    cmd.state = success ? "done" : "failed";
    cmd.result = body;
    emit(machine, command_json(id, cmd));
  }
  // Waiters are woken after mu is released, so they do not block on it at once.
  cv.notify_all();
  store.finish_action(id, success ? "done" : "failed", body);
  return send_json(c.sock, c.req, 200, {{"ok", true}});
}

// Mirrors agent_result for approval sessions. It also expires sessions first and answers 409 for a
// session that is neither pending nor already decided.
bool DevServer::Impl::approval(Call& c) {
  const Json& body = *c.body;
  store.add_post("approval", c.who->user.id, body);
  auto refused = [&](int status, const std::string& text) {
    return refuse(c, "approval", status, text);
  };
  std::string id = string_member(body, "session_id");
  // A missing session_id gets the same 404 as an unknown session.
  if (id.empty()) return refused(404, "Sesión desconocida");
  std::string machine;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) machine = it->second.machine;
  }
  if (machine.empty()) return refused(404, "Sesión desconocida");
  if (!caller_has_machine(*c.who, machine))
    return refused(403, "La solicitud no se envió a este equipo");
  bool approved = body.is_object() && body.contains("approved") && body["approved"] == true;
  bool start = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    // Expiry runs under mu before the state is read.
    expire_sessions();
    Session& s = sessions[id];
    // A session that is already decided is a repeat: it is counted and acknowledged rather than
    // refused.
    if (s.state == "accepted" || s.state == "refused") {
      ++approval_repeats[id];
      return send_json(c.sock, c.req, 200, {{"ok", true}, {"repeated", true}});
    }
    if (s.state != "pending") {
      // refuse(c, kind, ...) locks mu itself, and std::mutex is not recursive, so mu must be
      // released here or this thread would block on itself.
      lock.unlock();
      return refused(409, "La solicitud ya no está pendiente");
    }
    s.state = approved ? "accepted" : "refused";
    // Only an accepted request that came from the console starts the stream.
    start = approved && s.from_console;
    emit(machine, session_json(id, s));
  }
  cv.notify_all();
  // push locks mu itself, so it runs after the block above.
  if (start) push(machine, {{"type", "stream_start"}});
  return send_json(c.sock, c.req, 200, {{"ok", true}});
}

// Registers a listener, writes the stream head and a hello, then loops. The loop delivers queued
// events while this listener is the machine's receiver, pings every ping_interval, watches for the
// peer closing, and waits up to 100 ms. It always returns false because the stream's connection
// cannot be reused.
bool DevServer::Impl::listen(tcp::socket& sock, const Req& req, const TokenInfo& who,
                             const Query& q) {
  // A machine_id in the query wins over the device token's own machine.
  std::string machine = q.get("machine_id");
  if (machine.empty()) machine = who.machine_id;
  if (machine.empty()) return detail(sock, req, 422, "machine_id required");
  // Whoever takes a machine's presence receives its commands: only its own account may.
  if (!caller_has_machine(who, machine))
    return detail(sock, req, 403, "El equipo no está registrado en esta cuenta");
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& ch = presence[machine];
    // Ids come from one counter across all machines, so each listener's id is unique.
    id = next_listener++;
    // drop and revoke end this listener by setting its ending flag.
    ch.live[id] = Listener{who.kind, std::chrono::system_clock::now(), false};
    emit(machine, machine_json(machine));
  }
  cv.notify_all();
  auto leave = [&] {  // with `mu` held
    presence[machine].live.erase(id);
    emit(machine, machine_json(machine));
    cv.notify_all();  // an older listener may now be the one sent events
  };
  // If the head or the hello cannot be written, the listener is removed at once.
  if (!start_stream(sock) || !send_event(sock, {{"type", "hello"}, {"machine_id", machine}})) {
    std::lock_guard<std::mutex> lock(mu);
    leave();
    return false;
  }
  auto last_ping = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu);
  auto& ch = presence[machine];  // map nodes stay put
  // True once the listener is flagged, or once its entry is gone.
  auto ending = [&] {
    auto it = ch.live.find(id);
    return it == ch.live.end() || it->second.ending;
  };
  // Only the listener that receiver() names gets events, and the others see end(). It takes the
  // first event not marked in flight, keeping queue order.
  auto next_event = [&] {
    return ch.receiver() != id ? ch.queue.end()
                               : std::find_if(ch.queue.begin(), ch.queue.end(),
                                              [](const Queued& e) { return !e.in_flight; });
  };
  while (!stopping && !ending()) {
    auto next = next_event();
    if (next != ch.queue.end()) {
      // Marked, not popped: a failed write leaves it for the next listener.
      next->in_flight = true;
      uint64_t seq = next->seq;
      Json ev = next->event;
      // The write happens without mu, so pushes and other listeners go on during a slow write.
      lock.unlock();
      bool ok = ev.is_string() ? write_raw(sock, ev.get<std::string>()) : send_event(sock, ev);
      lock.lock();
      // The event is found again by seq, because the queue may have changed while mu was released.
      auto it = std::find_if(ch.queue.begin(), ch.queue.end(),
                             [&](const Queued& e) { return e.seq == seq; });
      if (it != ch.queue.end()) {
        // A delivered event is removed. A failed one is unmarked, so the next receiver sends it
        // again.
        if (ok)
          ch.queue.erase(it);
        else
          it->in_flight = false;
      }
      if (!ok) break;
      continue;
    }
    // Runs only when no event was waiting on this pass, and sends at most one ping per
    // ping_interval.
    if (std::chrono::steady_clock::now() - last_ping >= opts.ping_interval) {
      lock.unlock();
      bool ok = send_event(sock, {{"type", "ping"}});
      lock.lock();
      if (!ok) break;
      last_ping = std::chrono::steady_clock::now();
    }
    lock.unlock();
    // mu is released around the poll so others are not held up by it.
    bool closed = peer_closed(sock.native_handle());
    lock.lock();
    if (closed) break;
    // The predicate sees an event queued while the lock was released above: a bare wait
    // would sleep through it.
    cv.wait_for(lock, 100ms,
                [&] { return stopping || ending() || next_event() != ch.queue.end(); });
  }
  // Every way out of the loop has mu locked again, as leave requires.
  leave();
  return false;
}

// Queues an event for a machine and returns whether some listener would receive it. A tool_call
// gets a command_id when it has none and is recorded as a command the first time its id is seen.
// An approval_request with a string session_id records a session. Events stay queued while nobody
// listens, and the next receiver gets them.
bool DevServer::Impl::push(const std::string& machine, Json ev) {
  bool connected;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::string type = string_member(ev, "type");
    if (type == "tool_call") {
      // Shares next_id with new_id. For example, a counter of 12 gives "cmd_12".
      if (!ev.contains("command_id")) ev["command_id"] = "cmd_" + std::to_string(next_id++);
      // A non-string command_id is still queued but not recorded as a command.
      if (ev["command_id"].is_string()) {
        // try_emplace leaves an existing command alone, so pushing the same id again keeps its
        // machine and state.
        auto [it, fresh] = commands.try_emplace(ev["command_id"].get<std::string>());
        if (fresh) {
          it->second.machine = machine;
          it->second.tool_name = string_member(ev, "tool_name");
        }
      }
    }
    if (type == "approval_request" && ev.contains("session_id") && ev["session_id"].is_string()) {
      auto [it, fresh] = sessions.try_emplace(ev["session_id"].get<std::string>());
      if (fresh) {
        it->second.machine = machine;
        it->second.operator_email = string_member(ev, "operator");
      }
    }
    auto& ch = presence[machine];
    // seq is what listen uses to find this event again after writing it.
    ch.queue.push_back(Queued{next_seq++, std::move(ev), false});
    connected = ch.receiver() != 0;
  }
  cv.notify_all();
  return connected;
}

// Flags every live listener of the machine and returns whether there were any. An unknown machine
// gets an empty presence entry.
bool DevServer::Impl::drop(const std::string& machine) {
  bool had;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& ch = presence[machine];
    had = !ch.live.empty();
    // Each listener sees it within its next wait and closes its connection.
    for (auto& [id, l] : ch.live) l.ending = true;
  }
  cv.notify_all();
  return had;
}

// Revokes the machine's device tokens in the store and ends only its device listeners; person
// tokens keep listening. A connected device screen is dropped too. The store's count is returned.
int64_t DevServer::Impl::revoke(const std::string& machine) {
  int64_t n = store.revoke_device_tokens(machine);
  bool screen = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = presence.find(machine);
    if (it != presence.end())
      for (auto& [id, l] : it->second.live)
        if (l.kind == "device") l.ending = true;
    auto s = screens.find(machine);
    screen = s != screens.end() && s->second.connected && s->second.device;
  }
  cv.notify_all();
  // drop_screen runs after mu is released.
  if (screen) drop_screen(machine);
  return n;
}

// Every machine with a presence entry appears, with its ch.size(), including entries that
// presence[] lookups created empty.
Json DevServer::Impl::listeners_json() {
  std::lock_guard<std::mutex> lock(mu);
  Json out = Json::object();
  for (const auto& [m, ch] : presence) out[m] = ch.size();
  return out;
}

namespace {

// UTC with milliseconds, as ISO 8601.
std::string iso_time(std::chrono::system_clock::time_point t) {
  // Milliseconds since the epoch: integer division gives whole seconds and the remainder gives the
  // fraction. For example, 1500 gives one second and ".500".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r is the reentrant form and fills tm in UTC.
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

// Lists only machines that have live listeners. A kind other than "device" shows as "user", and
// receives_events marks the one receiver() picks.
Json DevServer::Impl::live_listeners_json() {
  std::lock_guard<std::mutex> lock(mu);
  Json out = Json::object();
  for (const auto& [m, ch] : presence) {
    if (ch.live.empty()) continue;
    Json list = Json::array();
    uint64_t receiver = ch.receiver();
    for (const auto& [id, l] : ch.live)
      list.push_back({{"kind", l.kind == "device" ? "device" : "user"},
                      {"started_at", iso_time(l.started)},
                      {"receives_events", id == receiver}});
    out[m] = std::move(list);
  }
  return out;
}

}  // namespace radaduv::devserver
