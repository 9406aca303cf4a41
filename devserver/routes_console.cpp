// The operator console: the page at /remote and its API under /v1/console/, which takes
// dashboard tokens only. An operator sees the machines of their account, or every machine
// when the account was given as an operator.
#include <algorithm>

#include "assets.h"
#include "impl.h"

namespace radaduv::devserver {

using namespace std::chrono_literals;

namespace {

// The page loads only its own script and style and talks only to this server.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data: blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Gives the member's text only when body is an object that holds a string under key. A missing
// key, a non-string value or a non-object body all give an empty string, so callers treat empty as
// "not given".
std::string string_member(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

}  // namespace

// Shapes a command as both the POST reply and the console event. Machine and tool name are set
// when the command is created; state and result are whatever the stored Command holds at the time
// of the call.
Json DevServer::Impl::command_json(const std::string& id, const Command& cmd) const {
  return {{"type", "command"},          {"command_id", id},   {"machine_id", cmd.machine},
          {"tool_name", cmd.tool_name}, {"state", cmd.state}, {"result", cmd.result}};
}

Json DevServer::Impl::session_json(const std::string& id, const Session& s) const {
  return {{"type", "session"},
          {"session_id", id},
          {"machine_id", s.machine},
          {"operator", s.operator_email},
          {"state", s.state}};
}

// Joins the stored machine record with live presence and the newest metrics. It reads presence and
// calls at() on live without locking, so callers must hold mu, as the ones in this file do.
Json DevServer::Impl::machine_json(const std::string& machine) {
  Json out = {{"type", "machine"}, {"machine_id", machine}, {"hostname", ""},
              {"os", ""},          {"owner", ""},           {"online", false}};
  // Scans every stored machine with no owner filter and copies the descriptive fields from the one
  // that matches. An unknown id keeps the empty-string defaults set above.
  for (auto& m : store.list_machines(std::nullopt))
    if (m["machine_id"] == machine)
      for (const char* k : {"hostname", "os", "owner"}) out[k] = m[k];
  auto it = presence.find(machine);
  // A missing presence entry and a receiver id of 0 both mean no listener is attached, so the
  // machine counts as offline.
  uint64_t receiver = it == presence.end() ? 0 : it->second.receiver();
  out["online"] = receiver != 0;
  // Reached without anyone signed in: the listener sent events holds the machine's token.
  out["unattended"] = receiver != 0 && it->second.live.at(receiver).kind == "device";
  out["metrics"] = nullptr;
  out["metrics_at"] = nullptr;
  // A machine with no stored metrics keeps null for both fields. The record's machine_id is
  // dropped because the outer object already carries it.
  if (auto last = store.last_metrics(machine)) {
    Json record = std::move(last->first);
    if (record.is_object()) record.erase("machine_id");
    out["metrics"] = std::move(record);
    out["metrics_at"] = last->second;
  }
  return out;
}

// Appends under the next sequence number, keeps only the newest 1000 events and wakes stream
// readers; callers hold mu. Numbers keep rising after old events are dropped, so readers that
// compare seq > last still work, but a reader more than 1000 events behind never sees the dropped
// ones.
void DevServer::Impl::emit(const std::string& machine, Json event) {
  console_events.push_back(ConsoleEvent{++console_seq, machine, std::move(event)});
  while (console_events.size() > 1000) console_events.pop_front();
  cv.notify_all();
}

// Runs with mu held, once on each pass of the event loop. Only console-made sessions still pending
// past their deadline change, and they become "unanswered". Because the state leaves "pending",
// each session is emitted once.
void DevServer::Impl::expire_sessions() {
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, s] : sessions) {
    if (s.from_console && s.state == "pending" && now >= s.deadline) {
      s.state = "unanswered";
      emit(s.machine, session_json(id, s));
    }
  }
}

// Gives nullopt for paths this router does not own, so later routers can try them. Otherwise it
// gives the reply helper's bool, and false once an event stream ends.
std::optional<bool> DevServer::Impl::route_console(Call& c) {
  auto& sock = c.sock;
  auto& req = c.req;
  const std::string& path = c.q.path;
  // /machines opens the same console, on its summary of the account's machines.
  if (c.method == "GET" && (path == "/remote" || path == "/machines"))
    return send_asset(sock, req, assets::console_html, "text/html; charset=utf-8", kPolicy);
  if (c.method == "GET" && path == "/remote/console.js")
    return send_asset(sock, req, assets::console_js, "text/javascript; charset=utf-8", kPolicy);
  if (c.method == "GET" && path == "/remote/screen.js")
    return send_asset(sock, req, assets::screen_js, "text/javascript; charset=utf-8", kPolicy);
  if (c.method == "GET" && path == "/remote/console.css")
    return send_asset(sock, req, assets::console_css, "text/css; charset=utf-8", kPolicy);

  const auto& seg = c.seg;
  // Only /v1/console/... goes on from here; every other path is left to the other routes.
  if (seg.size() < 3 || seg[0] != "v1" || seg[1] != "console") return std::nullopt;
  // Login comes before the token check because it is where the dashboard token is issued.
  if (c.method == "POST" && seg.size() == 3 && seg[2] == "login") {
    if (!c.body || !c.body->is_object() || string_member(*c.body, "email").empty() ||
        string_member(*c.body, "password").empty())
      return detail(sock, req, 422, "Escribe el correo y la contraseña");
    auto user =
        store.check_password(string_member(*c.body, "email"), string_member(*c.body, "password"));
    if (!user) return detail(sock, req, 401, "Correo o contraseña incorrectos");
    std::string token = store.issue_token(user->id, "dashboard");
    return send_json(sock, req, 200,
                     {{"access_token", token}, {"token_type", "bearer"}, {"email", user->email}});
  }
  // Every route below goes through refuse first; when it yields a reply, the request ends there
  // and c.who is not used.
  if (auto refused = refuse(c, c.method == "POST", true)) return refused;
  const TokenInfo& who = *c.who;
  // An email listed in opts.operators widens the view from the caller's own machines to all of
  // them.
  bool all = std::find(opts.operators.begin(), opts.operators.end(), who.user.email) !=
             opts.operators.end();
  // With all set, a machine is visible when it has any owner; otherwise only when the owner is
  // this user. An unknown machine has no owner, so it is never visible and routes answer 404.
  auto sees = [&](const std::string& machine) {
    if (all) return store.machine_owner(machine).has_value();
    auto owner = store.machine_owner(machine);
    return owner && *owner == who.user.id;
  };
  // Takes mu itself, so it must not be called while mu is already held.
  auto online = [&](const std::string& machine) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = presence.find(machine);
    return it != presence.end() && it->second.receiver() != 0;
  };

  if (c.method == "GET" && seg.size() == 3 && seg[2] == "me")
    return send_json(sock, req, 200, {{"email", who.user.email}, {"all_machines", all}});
  if (c.method == "GET" && seg.size() == 3 && seg[2] == "catalogue")
    return send(sock, req, http::status::ok, std::string(assets::catalogue_json));
  if (c.method == "GET" && seg.size() == 3 && seg[2] == "machines") {
    // The stored list is filtered by owner unless the operator sees all. The live fields are then
    // laid over each entry under a single lock.
    Json list = store.list_machines(all ? std::nullopt : std::optional<int64_t>(who.user.id));
    std::lock_guard<std::mutex> lock(mu);
    for (auto& m : list) {
      Json now = machine_json(m["machine_id"].get<std::string>());
      for (const char* k : {"online", "unattended", "metrics", "metrics_at"}) m[k] = now[k];
    }
    return send_json(sock, req, 200, list);
  }
  if (c.method == "POST" && seg.size() == 5 && seg[2] == "machines" &&
      (seg[4] == "commands" || seg[4] == "sessions")) {
    const std::string& machine = seg[3];
    if (!sees(machine)) return detail(sock, req, 404, "Equipo desconocido");
    const Json& body = *c.body;
    Json event;
    // The event and its new id are built before the online check. A refused send therefore leaves
    // nothing stored and emits nothing.
    if (seg[4] == "commands") {
      std::string tool = string_member(body, "tool_name");
      if (tool.empty()) return detail(sock, req, 422, "Falta el nombre de la herramienta");
      // A missing args becomes an empty object; any value that is not an object is rejected.
      Json args = body.is_object() && body.contains("args") ? body["args"] : Json::object();
      if (!args.is_object())
        return detail(sock, req, 422, "Los argumentos deben ser un objeto JSON");
      // Only a JSON true asks for confirmation; "true", 1 or a missing key all give false.
      bool confirm =
          body.is_object() && body.contains("requires_confirm") && body["requires_confirm"] == true;
      event = {{"type", "tool_call"},
               {"command_id", new_id("cmd_")},
               {"tool_name", tool},
               {"args", args},
               {"requires_confirm", confirm}};
    } else {
      event = {{"type", "approval_request"},
               {"session_id", new_id("ses_")},
               {"operator", who.user.email}};
    }
    // An offline machine gets 409 before anything is recorded, so no command or session is left
    // waiting for a machine that cannot hear it.
    if (!online(machine)) return detail(sock, req, 409, "El equipo no está conectado");
    Json answer;
    {
      // The record is stored and emitted under one lock, so a stream reader sees the event only
      // once the entry exists. push runs after the lock is released.
      std::lock_guard<std::mutex> lock(mu);
      if (seg[4] == "commands") {
        std::string id = event["command_id"];
        Command& cmd = commands[id];
        cmd.machine = machine;
        cmd.tool_name = event["tool_name"];
        answer = command_json(id, cmd);
      } else {
        std::string id = event["session_id"];
        Session& s = sessions[id];
        s.machine = machine;
        s.operator_email = who.user.email;
        s.from_console = true;
        // expire_sessions compares this deadline against steady_clock on every pass of the event
        // loop.
        s.deadline = std::chrono::steady_clock::now() + opts.approval_wait;
        answer = session_json(id, s);
      }
      emit(machine, answer);
    }
    push(machine, std::move(event));
    return send_json(sock, req, 200, answer);
  }
  if (c.method == "GET" && seg.size() == 4 && seg[2] == "commands") {
    std::optional<Json> found;
    std::string machine;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = commands.find(seg[3]);
      if (it != commands.end()) {
        found = command_json(it->first, it->second);
        machine = it->second.machine;
      }
    }
    // Visibility is checked after the lock is released. An unknown id and a command on a machine
    // the operator cannot see get the same 404.
    if (!found || !sees(machine)) return detail(sock, req, 404, "Comando desconocido");
    return send_json(sock, req, 200, *found);
  }
  if (c.method == "POST" && seg.size() == 5 && seg[2] == "sessions" && seg[4] == "stop") {
    std::string machine;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = sessions.find(seg[3]);
      // Only console-made sessions can be stopped here. An empty machine stands for "not found" in
      // the check below.
      if (it != sessions.end() && it->second.from_console) machine = it->second.machine;
    }
    if (machine.empty() || !sees(machine)) return detail(sock, req, 404, "Sesión desconocida");
    Json answer;
    {
      std::lock_guard<std::mutex> lock(mu);
      Session& s = sessions[seg[3]];
      s.state = "stopped";
      answer = session_json(seg[3], s);
      emit(machine, answer);
    }
    // After the session is marked stopped and emitted, the machine is told to end its stream.
    push(machine, {{"type", "stream_stop"}});
    return send_json(sock, req, 200, answer);
  }
  if (c.method == "GET" && seg.size() == 3 && seg[2] == "events") {
    // The current machines first, then every change the operator may see, as it happens.
    uint64_t last;
    {
      std::lock_guard<std::mutex> lock(mu);
      // console_seq is read before the snapshot of machines is sent, so any change made while the
      // snapshot goes out is still delivered by the loop.
      last = console_seq;
    }
    if (!start_stream(sock)) return false;
    for (auto& m : store.list_machines(all ? std::nullopt : std::optional<int64_t>(who.user.id))) {
      Json ev;
      {
        std::lock_guard<std::mutex> lock(mu);
        ev = machine_json(m["machine_id"].get<std::string>());
      }
      if (!send_event(sock, ev)) return false;
    }
    auto last_ping = std::chrono::steady_clock::now();
    while (!stopping) {
      std::vector<ConsoleEvent> batch;
      {
        // Each pass expires overdue sessions, collects events newer than last, and waits up to 100
        // ms on cv only when nothing new was found. emit's notify cuts that wait short.
        std::unique_lock<std::mutex> lock(mu);
        expire_sessions();
        for (const auto& e : console_events)
          if (e.seq > last) batch.push_back(e);
        if (batch.empty()) {
          cv.wait_for(lock, 100ms);
        }
      }
      for (const auto& e : batch) {
        // last moves past every event, including those for machines the operator cannot see, so
        // skipped events are not checked again.
        last = e.seq;
        if (sees(e.machine) && !send_event(sock, e.event)) return false;
      }
      // A ping goes out at least every opts.ping_interval, even when no events come.
      if (std::chrono::steady_clock::now() - last_ping >= opts.ping_interval) {
        if (!send_event(sock, {{"type", "ping"}})) return false;
        last_ping = std::chrono::steady_clock::now();
      }
      if (peer_closed(sock.native_handle())) return false;
    }
    // A stream never hands its connection back for another request.
    return false;
  }
  return detail(sock, req, 404, "Not Found");
}

}  // namespace radaduv::devserver
