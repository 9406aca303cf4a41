// Agents and presence: the presence stream, results and approvals, metrics, the action log.
#include "impl.h"

namespace radaduv::devserver {

using namespace std::chrono_literals;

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
  const Json& body = *c.body;
  if (path == "/v1/agents/actions") {
    int64_t limit = to_int(c.q.get("limit", "50")).value_or(50);
    return send_json(sock, req, 200, store.list_actions(who.user.id, limit));
  }
  if (path == "/v1/agents/listen") return listen(sock, req, who, c.q);
  if (path == "/v1/agents/result") {
    store.add_post("agent_result", who.user.id, body);
    if (body.is_object() && body.contains("command_id") && body["command_id"].is_string())
      store.finish_action(body["command_id"].get<std::string>(),
                          body.value("success", false) ? "done" : "failed", body);
    return send_json(sock, req, 200, {{"ok", true}});
  }
  if (path == "/v1/agents/approval") {
    store.add_post("approval", who.user.id, body);
    return send_json(sock, req, 200, {{"ok", true}});
  }
  store.add_post("metrics", who.user.id, body);
  return send_json(sock, req, 200, {{"ok", true}});
}

bool DevServer::Impl::listen(tcp::socket& sock, const Req& req, const TokenInfo& who,
                             const Query& q) {
  std::string machine = q.get("machine_id");
  if (machine.empty()) machine = who.machine_id;
  if (machine.empty()) return detail(sock, req, 422, "machine_id required");
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& ch = presence[machine];
    gen = ++ch.generation;  // a newer listener replaces an older one
    ch.listeners++;
  }
  cv.notify_all();
  auto leave = [&] {
    std::lock_guard<std::mutex> lock(mu);
    presence[machine].listeners--;
  };
  if (!start_stream(sock) || !send_event(sock, {{"type", "hello"}, {"machine_id", machine}})) {
    leave();
    return false;
  }
  auto last_ping = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    auto& ch = presence[machine];
    if (ch.generation != gen) break;
    if (!ch.queue.empty()) {
      Json ev = std::move(ch.queue.front());
      ch.queue.pop_front();
      lock.unlock();
      bool ok = send_event(sock, ev);
      lock.lock();
      if (!ok) break;
      continue;
    }
    if (std::chrono::steady_clock::now() - last_ping >= opts.ping_interval) {
      lock.unlock();
      bool ok = send_event(sock, {{"type", "ping"}});
      lock.lock();
      if (!ok) break;
      last_ping = std::chrono::steady_clock::now();
    }
    lock.unlock();
    bool closed = peer_closed(sock.native_handle());
    lock.lock();
    if (closed) break;
    cv.wait_for(lock, 100ms);
  }
  presence[machine].listeners--;
  return false;
}

bool DevServer::Impl::push(const std::string& machine, Json ev) {
  bool connected;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ev.is_object() && ev.value("type", "") == "tool_call" && !ev.contains("command_id"))
      ev["command_id"] = "cmd_" + std::to_string(next_id++);
    auto& ch = presence[machine];
    ch.queue.push_back(std::move(ev));
    connected = ch.listeners > 0;
  }
  cv.notify_all();
  return connected;
}

Json DevServer::Impl::listeners_json() {
  std::lock_guard<std::mutex> lock(mu);
  Json out = Json::object();
  for (const auto& [m, ch] : presence) out[m] = ch.listeners;
  return out;
}

}  // namespace radaduv::devserver
