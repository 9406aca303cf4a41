// Operators' requests through the presence channel, and the backend's web console.

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/web_app/api_state.h"

namespace tavro_agent::web_app {

namespace {
auto log() { return base::logger("web"); }

Json remote_activity(const std::string& summary) {
  Json ev = Json::object();
  ev["type"] = "remote_activity";
  ev["summary"] = summary;
  return ev;
}
}  // namespace

void Api::State::start_remote() {
  if (!deps.remote) return;
  RemoteContext ctx;
  ctx.backend_url = deps.backend_url;
  {
    std::lock_guard<std::mutex> lock(mu);
    ctx.token = identity.jwt_token.value_or("");
    ctx.machine_id = identity.machine_id;
  }
  ctx.callbacks = owner->remote_callbacks();
  ctx.registry = registry;
  ctx.pool = pool;
  deps.remote->start(ctx);
}

RemoteCallbacks Api::remote_callbacks() {
  // Weak: in tests a channel may outlive the controller; then it is refused.
  std::weak_ptr<State> weak = s_;
  RemoteCallbacks cb;
  cb.confirm = [weak](const std::string& tool_name, const std::string& description,
                      const Json& args) {
    if (auto s = weak.lock()) return s->remote_confirm(tool_name, description, args);
    auto refused = std::make_shared<base::OneShot<bool>>();
    refused->set(false);
    return refused;
  };
  cb.notify = [weak](const std::string& summary) {
    if (auto s = weak.lock()) s->push(remote_activity(summary));
  };
  cb.session = [weak](bool active) {
    if (auto s = weak.lock()) s->on_remote_session(active);
  };
  cb.approval = [weak](const std::string& op, const std::string& session_id) {
    auto s = weak.lock();
    return s ? s->approval_request(op, session_id) : false;
  };
  return cb;
}

std::shared_ptr<base::OneShot<bool>> Api::remote_confirm(const std::string& tool_name,
                                                         const std::string& description,
                                                         const Json& args) {
  return s_->remote_confirm(tool_name, description, args);
}

void Api::notify_remote(const std::string& summary) { s_->push(remote_activity(summary)); }

void Api::on_remote_session(bool active) { s_->on_remote_session(active); }

bool Api::approval_request(const std::string& operator_name, const std::string& session_id) {
  return s_->approval_request(operator_name, session_id);
}

std::shared_ptr<base::OneShot<bool>> Api::State::remote_confirm(const std::string& tool_name,
                                                                const std::string& description,
                                                                const Json& args) {
  auto shot = std::make_shared<base::OneShot<bool>>();
  if (!loop_started || lifetime.cancelled()) {
    shot->set(false);
    return shot;
  }
  const std::string cid = "remote:" + std::to_string(++remote_counter);
  // The channel gives the wait up when it stops: the entry goes, and so does the card's hold
  // on the window. The one-shot only by address: the hook lives inside it.
  std::weak_ptr<State> weak = weak_from_this();
  base::OneShot<bool>* raw = shot.get();
  shot->on_abandon([weak, raw, cid] {
    auto self = weak.lock();
    if (!self) return;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(self->confirm_mu);
      auto it = self->confirmations.find(cid);
      if (it != self->confirmations.end() && it->second.get() == raw) {
        self->confirmations.erase(it);
        dropped = true;
      }
    }
    if (dropped) self->remote_card_closed(cid);
  });
  {
    std::lock_guard<std::mutex> lock(confirm_mu);
    confirmations[cid] = shot;
  }
  // The controller may have gone away meanwhile, after abandoning what it held.
  if (lifetime.cancelled()) {
    shot->abandon();
    return shot;
  }
  Json card = Json::object();
  card["type"] = "confirm";
  card["id"] = cid;
  card["tool_name"] = tool_name;
  card["description"] = "(remoto) " + description;
  card["args"] = args;
  remote_card_opened(cid);
  push(card);
  return shot;
}

namespace {
/// Hides or shows the window; a failure falls back to minimizing it (failures ignored).
void set_hidden(Window* w, bool hidden) {
  if (!w) return;
  try {
    if (hidden)
      w->hide();
    else
      w->show();
  } catch (const std::exception&) {
    try {
      w->minimize();
    } catch (...) {
    }
  }
}
}  // namespace

void Api::State::on_remote_session(bool active) {
  std::shared_ptr<TrayControl> tray_now;
  {
    std::lock_guard<std::mutex> lock(mu);
    tray_now = tray;
  }
  if (tray_now) {
    try {
      tray_now->set_remote(active);
    } catch (const std::exception& e) {
      log()->warn("tray update failed: {}", e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lock(visibility_mu);
    remote_session = active;
    // A card still waiting for the user keeps the window up.
    set_hidden(window.load(), active && remote_cards.empty());
  }
  push(remote_activity(active ? "Sesión remota iniciada" : "Sesión remota finalizada"));
}

void Api::State::remote_card_opened(const std::string& cid) {
  std::lock_guard<std::mutex> lock(visibility_mu);
  const bool first = remote_cards.empty();
  if (remote_cards.insert(cid).second && first && remote_session) set_hidden(window.load(), false);
}

void Api::State::remote_card_closed(const std::string& cid) {
  std::lock_guard<std::mutex> lock(visibility_mu);
  if (remote_cards.erase(cid) && remote_cards.empty() && remote_session)
    set_hidden(window.load(), true);
}

bool Api::State::approval_request(const std::string& operator_name, const std::string& session_id) {
  if (lifetime.cancelled()) return false;
  const std::string cid = "approval:" + session_id;
  std::shared_ptr<base::OneShot<bool>> shot;
  bool joined = false;
  {
    std::lock_guard<std::mutex> lock(approval_mu);
    auto& slot = approvals[cid];
    // A repeated request for a session already waiting shares its card and its answer.
    joined = slot != nullptr;
    if (!joined) slot = std::make_shared<base::OneShot<bool>>();
    shot = slot;
  }
  if (!joined) {
    Json card = Json::object();
    card["type"] = "confirm";
    card["id"] = cid;
    card["tool_name"] = "Conexión remota";
    card["description"] = (operator_name.empty() ? std::string("Un operador") : operator_name) +
                          " solicita conectarse a este equipo. ¿Aceptar?";
    card["args"] = Json::object();
    remote_card_opened(cid);
    push(card);
  }
  base::wait_on(*shot, clock ? *clock : base::Clock::steady(), deps.approval_timeout, &lifetime);
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(approval_mu);
    auto it = approvals.find(cid);
    if (it != approvals.end() && it->second == shot) {
      approvals.erase(it);
      removed = true;
    }
  }
  // Past the limit the answer is no; one given before the entry went still counts.
  shot->abandon();
  if (removed) remote_card_closed(cid);
  return shot->peek().value_or(false);
}

void Api::State::abandon_cards() {
  std::map<std::string, std::shared_ptr<base::OneShot<bool>>> confirms, approves;
  {
    std::lock_guard<std::mutex> lock(confirm_mu);
    confirms.swap(confirmations);
  }
  {
    std::lock_guard<std::mutex> lock(approval_mu);
    approves.swap(approvals);
  }
  for (auto& [cid, shot] : confirms) shot->abandon();
  for (auto& [cid, shot] : approves) shot->abandon();
}

void Api::open_remote_console() {
  State* s = s_.get();
  s->threads.spawn([s] {
    std::optional<std::string> jwt;
    std::string machine_id;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      jwt = s->identity.jwt_token;
      machine_id = s->identity.machine_id;
    }
    if (!jwt || jwt->empty()) {
      s->push_error("Inicia sesión antes de abrir la consola.");
      return;
    }
    std::string base = s->deps.backend_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string dashboard_token;
    try {
      net::Request req;
      req.method = "POST";
      req.url = base + "/v1/auth/exchange_dashboard";
      req.headers = {{"Authorization", "Bearer " + *jwt}};
      req.timeout = std::chrono::seconds(20);
      req.cancel = s->lifetime;
      net::Response resp = net::request(req);
      if (resp.status != 200) {
        s->push_error("No se pudo abrir la consola (" + std::to_string(resp.status) + ").");
        return;
      }
      Json body = Json::parse(resp.body);
      dashboard_token = body.at("access_token").get<std::string>();
    } catch (const std::exception& e) {
      if (s->lifetime.cancelled()) return;
      s->push_error(std::string("Consola remota: ") + e.what());
      return;
    }
    const std::string url =
        base + "/remote?token=" + dashboard_token + "&viewer=1&self=" + machine_id;
    Window* w = s->window.load();
    bool opened = false;
    if (w) {
      try {
        opened = w->open_window("RadadUV — Consola remota", url, 1280, 820, true);
      } catch (const std::exception& e) {
        log()->warn("console window failed: {}", e.what());
      }
    }
    if (opened) return;
    bool browsed = false;
    if (w) {
      try {
        browsed = w->open_in_browser(url);
      } catch (const std::exception& e) {
        log()->warn("opening the browser failed: {}", e.what());
      }
    }
    if (!browsed) s->push_error("No se pudo abrir la consola remota.");
  });
}

}  // namespace tavro_agent::web_app
