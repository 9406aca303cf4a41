// Accounts and tokens: sign-in, the account, dashboard and device tokens, machine records.
#include "impl.h"

namespace radaduv::devserver {

std::optional<bool> DevServer::Impl::route_accounts(Call& c) {
  auto& sock = c.sock;
  auto& req = c.req;
  const std::string& path = c.q.path;
  if (c.method == "POST" && path == "/v1/auth/agent_login") return login(sock, req);
  if (c.method == "GET" && path == "/v1/auth/me") {
    if (auto refused = refuse(c, false)) return refused;
    Json u = Json::object();
    u["id"] = c.who->user.id;
    u["email"] = c.who->user.email;
    u["tokens_used_period"] = c.who->user.tokens_used;
    u["token_limit_monthly"] = c.who->user.token_limit;
    return send_json(sock, req, 200, u);
  }
  if (c.method != "POST") return std::nullopt;
  if (path != "/v1/auth/exchange_dashboard" && path != "/v1/agents/unattended_token" &&
      path != "/v1/machines/handshake" && path != "/v1/machines/register")
    return std::nullopt;
  if (auto refused = refuse(c)) return refused;
  const Json& body = *c.body;
  const TokenInfo& who = *c.who;
  // A device token lives on a machine unattended: it never yields a token for a person.
  bool issues = path == "/v1/auth/exchange_dashboard" || path == "/v1/agents/unattended_token";
  if (issues && who.kind == "device")
    return detail(sock, req, 403, "Un token de equipo no puede pedir otros tokens");
  if (path == "/v1/auth/exchange_dashboard") {
    std::string t = store.issue_token(who.user.id, "dashboard");
    return send_json(sock, req, 200, {{"access_token", t}, {"token_type", "bearer"}});
  }
  std::string machine = body.is_object() ? body.value("machine_id", "") : "";
  if (machine.empty()) return detail(sock, req, 422, "machine_id required");
  if (elsewhere(who, machine)) return refuse_elsewhere(c);
  auto owner = store.machine_owner(machine);
  bool ours = owner && *owner == who.user.id;
  if (path == "/v1/agents/unattended_token") {
    // A device token opens the machine's presence: only for a machine of this account.
    if (!ours) return detail(sock, req, 403, "El equipo no está registrado en esta cuenta");
    std::string t = store.issue_token(who.user.id, "device", machine);
    return send_json(sock, req, 200, {{"access_token", t}, {"token_type", "bearer"}});
  }
  if (path == "/v1/machines/handshake") {
    // Registered to this account: an agent signed in with another account registers the
    // machine again, or its presence would be refused.
    store.add_post("handshake", who.user.id, body);
    return send_json(sock, req, 200, {{"machine_id", machine}, {"registered", ours}});
  }
  store.register_machine(who.user.id, machine, body);
  {
    std::lock_guard<std::mutex> lock(mu);
    emit(machine, machine_json(machine));
  }
  store.add_post("register", who.user.id, body);
  return send_json(sock, req, 200, {{"ok", true}, {"machine_id", machine}});
}

bool DevServer::Impl::login(tcp::socket& sock, const Req& req) {
  auto body = body_json(req);
  if (!body || !body->is_object() || !(*body)["email"].is_string() ||
      !(*body)["password"].is_string())
    return detail(sock, req, 422, "email and password required");
  auto user = store.check_password((*body)["email"].get<std::string>(),
                                   (*body)["password"].get<std::string>());
  if (!user) return detail(sock, req, 401, "Invalid credentials");
  std::string token = store.issue_token(user->id, "access");
  Json out = Json::object();
  out["access_token"] = token;
  out["token_type"] = "bearer";
  out["user"] = {{"id", user->id}, {"email", user->email}};
  return send_json(sock, req, 200, out);
}

}  // namespace radaduv::devserver
