// Operators' requests through the presence channel, and the backend's web console.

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
  deps.remote->start(ctx);
}

RemoteCallbacks Api::remote_callbacks() {
  RemoteCallbacks cb;
  cb.confirm = [this](const std::string& tool_name, const std::string& description,
                      const Json& args) { return remote_confirm(tool_name, description, args); };
  cb.notify = [this](const std::string& summary) { notify_remote(summary); };
  cb.session = [this](bool active) { on_remote_session(active); };
  cb.approval = [this](const std::string& op, const std::string& session_id) {
    return approval_request(op, session_id);
  };
  return cb;
}

bool Api::remote_confirm(const std::string& tool_name, const std::string& description,
                         const Json& args) {
  if (!s_->loop_started) return false;
  const std::string cid = "remote:" + std::to_string(++s_->remote_counter);
  auto shot = std::make_shared<base::OneShot<bool>>();
  {
    std::lock_guard<std::mutex> lock(s_->confirm_mu);
    s_->confirmations[cid] = shot;
  }
  Json card = Json::object();
  card["type"] = "confirm";
  card["id"] = cid;
  card["tool_name"] = tool_name;
  card["description"] = "(remoto) " + description;
  card["args"] = args;
  s_->push(card);
  return shot->wait(&s_->lifetime).value_or(false);
}

void Api::notify_remote(const std::string& summary) { s_->push(remote_activity(summary)); }

void Api::on_remote_session(bool active) {
  std::shared_ptr<TrayControl> tray;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    tray = s_->tray;
  }
  if (tray) {
    try {
      tray->set_remote(active);
    } catch (const std::exception& e) {
      log()->warn("tray update failed: {}", e.what());
    }
  }
  if (Window* w = s_->window.load()) {
    try {
      if (active)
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
  s_->push(remote_activity(active ? "Sesión remota iniciada" : "Sesión remota finalizada"));
}

bool Api::approval_request(const std::string& operator_name, const std::string& session_id) {
  const std::string cid = "approval:" + session_id;
  auto shot = std::make_shared<base::OneShot<bool>>();
  {
    std::lock_guard<std::mutex> lock(s_->approval_mu);
    s_->approvals[cid] = shot;
  }
  Json card = Json::object();
  card["type"] = "confirm";
  card["id"] = cid;
  card["tool_name"] = "Conexión remota";
  card["description"] = (operator_name.empty() ? std::string("Un operador") : operator_name) +
                        " solicita conectarse a este equipo. ¿Aceptar?";
  card["args"] = Json::object();
  s_->push(card);
  std::optional<bool> decision = shot->wait(&s_->lifetime, s_->deps.approval_timeout);
  {
    std::lock_guard<std::mutex> lock(s_->approval_mu);
    auto it = s_->approvals.find(cid);
    if (it != s_->approvals.end() && it->second == shot) s_->approvals.erase(it);
  }
  return decision.value_or(false);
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
