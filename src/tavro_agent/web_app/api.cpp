#include "tavro_agent/web_app/api.h"

#include <cstdlib>

#include "tavro_agent/base/exit_hooks.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/worker_pool.h"
#include "tavro_agent/config.h"
#include "tavro_agent/inventory.h"
#include "tavro_agent/version.h"
#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/web_app/api_state.h"
#include "tavro_agent/web_app/gui_banner.h"

namespace tavro_agent::web_app {

namespace {

auto log() { return base::logger("web"); }

ApiDeps with_defaults(ApiDeps d) {
  if (d.backend_url.empty()) d.backend_url = BACKEND_URL();
  if (!d.make_client)
    d.make_client = [](const std::string& url, const std::optional<std::string>& token) {
      return std::make_unique<BackendClient>(url, token);
    };
  if (!d.load_identity) d.load_identity = [] { return load_identity(); };
  if (!d.save_identity) d.save_identity = [](const Identity& id) { save_identity(id); };
  if (!d.collect_inventory)
    d.collect_inventory = [](const std::string& machine_id) { return collect_inventory(machine_id); };
  if (!d.exit_process)
    d.exit_process = [](int code) {
      // std::_Exit skips atexit: the hooks (the browser's process tree) run here.
      base::run_exit_hooks();
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
      std::_Exit(code);
    };
  return d;
}

}  // namespace

Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

Json member_or_null(const Json& object, const char* key, Json fallback) {
  Json v = member_or(object, key, Json());
  return v.is_null() ? fallback : v;
}

std::string event_script(const Json& event) {
  base::DumpOptions opts;
  opts.ensure_ascii = false;
  return "window.onPyEvent(" + base::dumps(event, opts) + ")";
}

// ---- State helpers ----------------------------------------------------------------------

void Api::State::push(const Json& event) {
  Window* w = window.load();
  if (!w) return;
  try {
    w->evaluate_js(event_script(event));
  } catch (const std::exception& e) {
    log()->error("evaluate_js failed\n{}", base::describe_exception(e));
  } catch (...) {
    log()->error("evaluate_js failed\n{}", base::describe_current_exception());
  }
}

void Api::State::push_error(const std::string& message) {
  Json e = Json::object();
  e["type"] = "error";
  e["message"] = message;
  push(e);
}

void Api::State::push_busy(const std::string& label) {
  Json e = Json::object();
  e["type"] = "busy";
  e["label"] = label;
  push(e);
}

void Api::State::push_bubble(const std::string& role, const Json& text) {
  Json e = Json::object();
  e["type"] = "bubble";
  e["role"] = role;
  e["text"] = text;
  push(e);
}

std::shared_ptr<BackendClient> Api::State::ready_client() const {
  if (!loop_started) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  return client;
}

std::string Api::State::machine_id() const {
  std::lock_guard<std::mutex> lock(mu);
  return identity.machine_id;
}

// ---- start-up ---------------------------------------------------------------------------

void Api::State::bootstrap() {
  try {
    std::optional<std::string> token;
    {
      std::lock_guard<std::mutex> lock(mu);
      token = identity.jwt_token;
    }
    std::shared_ptr<BackendClient> c = deps.make_client(deps.backend_url, token);
    {
      std::lock_guard<std::mutex> lock(mu);
      client = c;
    }
    if (!ensure_token(*c)) {
      start_failed = true;
      push_error("Login requerido");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      token = identity.jwt_token;
    }
    c->set_token(token);
    push_busy("Conectando");
    const std::string mid = machine_id();
    if (!c->handshake(mid)) c->register_machine(deps.collect_inventory(mid));
    long long cid = c->start_conversation(mid);
    {
      std::lock_guard<std::mutex> lock(mu);
      conversation_id = cid;
    }
    start_remote();
    push_busy("");
    try {
      Json me = c->me();
      Json usage = Json::object();
      usage["type"] = "usage";
      usage["used"] = member_or(me, "tokens_used_period", 0);
      usage["limit"] = member_or(me, "token_limit_monthly", 0);
      push(usage);
    } catch (...) {
    }
    std::string email;
    {
      std::lock_guard<std::mutex> lock(mu);
      email = identity.user_email.value_or("");
    }
    push_bubble("assistant", "Hola " + email + ". Soy tu asistente. ¿Que necesitas?");
  } catch (const Abandoned&) {
  } catch (const std::exception& e) {
    if (lifetime.cancelled()) return;
    log()->error("bootstrap failed\n{}", base::describe_exception(e));
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!conversation_id) start_failed = true;
    }
    push_error(std::string("Error inicializando: ") + e.what());
    push_busy("");  // "Conectando" is over
  }
}

void Api::State::save_identity() {
  std::lock_guard<std::mutex> save_lock(save_mu);
  Identity snapshot;
  {
    std::lock_guard<std::mutex> lock(mu);
    snapshot = identity;
  }
  deps.save_identity(snapshot);
}

bool Api::State::ensure_token(BackendClient& c) {
  bool has_token;
  {
    std::lock_guard<std::mutex> lock(mu);
    has_token = identity.jwt_token && !identity.jwt_token->empty();
  }
  if (has_token) {
    try {
      c.me();
      return true;
    } catch (const AuthError&) {
      // Forgotten in memory only: the file keeps it until the next save.
      std::lock_guard<std::mutex> lock(mu);
      identity.jwt_token.reset();
    }
  }
  for (;;) {
    auto wait = std::make_shared<base::OneShot<Credentials>>();
    {
      std::lock_guard<std::mutex> lock(mu);
      login_wait = wait;
    }
    push(Json{{"type", "need_login"}});
    std::optional<Credentials> creds = wait->wait(&lifetime);
    {
      std::lock_guard<std::mutex> lock(mu);
      login_wait.reset();
    }
    if (!creds) throw Abandoned{};
    if (creds->first.empty()) return false;
    try {
      Json resp = c.agent_login(creds->first, creds->second);
      {
        std::lock_guard<std::mutex> lock(mu);
        identity.jwt_token = resp.at("access_token").get<std::string>();
        identity.user_email = resp.at("user").at("email").get<std::string>();
      }
      save_identity();
      push(Json{{"type", "login_done"}});
      return true;
    } catch (const AuthError& e) {
      Json ev = Json::object();
      ev["type"] = "login_error";
      ev["message"] = e.what();
      push(ev);
    } catch (const std::exception& e) {
      if (lifetime.cancelled()) throw Abandoned{};
      Json ev = Json::object();
      ev["type"] = "login_error";
      ev["message"] = std::string("login fallo: ") + e.what();
      push(ev);
    }
  }
}

// ---- Api --------------------------------------------------------------------------------

Api::Api(ApiDeps deps) : s_(std::make_shared<State>()) {
  s_->owner = this;
  s_->deps = with_defaults(std::move(deps));
  s_->registry = s_->deps.registry;
  s_->pool = s_->deps.pool ? s_->deps.pool : &base::WorkerPool::shared();
  s_->clock = s_->deps.clock;
  s_->identity = s_->deps.load_identity();
  s_->unattended = std::make_unique<UnattendedToggle>(*s_, s_->deps.unattended);
  watch_gui_session(s_);
}

Api::~Api() {
  s_->window.store(nullptr);
  s_->lifetime.cancel();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->login_wait) s_->login_wait->abandon();
  }
  s_->abandon_cards();
  s_->unattended.reset();
  s_->loop.reset();
  s_->threads.join_all();
  // Stops what the starter runs (in tests; the desktop process never gets here) while the
  // state its callbacks reach still exists.
  s_->deps.remote.reset();
}

void Api::attach(Window* window) {
  Window* expected = nullptr;
  s_->window.compare_exchange_strong(expected, window);
}

void Api::start_loop() {
  if (s_->loop_started.exchange(true)) return;
  s_->loop = std::make_unique<TaskLoop>();
  State* s = s_.get();
  s->loop->post([s] { s->bootstrap(); });
}

void Api::set_tray(std::shared_ptr<TrayControl> tray) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->tray = std::move(tray);
}

void Api::frontend_ready() {
  Json ev = Json::object();
  ev["type"] = "ready";
  ev["version"] = kVersion;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    ev["auto_mode"] = s_->identity.auto_mode;
    ev["unattended"] = s_->identity.unattended_enabled;
    ev["agent_mode"] = s_->agent_mode;
  }
  s_->push(ev);
  // A reloaded page learns of a session already open.
  if (tools::gui_session::is_active()) s_->push(gui_session_event());
}

void Api::stop_gui_session() {
  // On the loop thread: never inside a session listener, which runs under the session's lock.
  if (!s_->loop_started) {
    tools::gui_session::request_stop();
    return;
  }
  s_->loop->post([] { tools::gui_session::request_stop(); });
}

void Api::login(const std::string& email, const std::string& password) {
  std::shared_ptr<base::OneShot<Credentials>> wait;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    wait = s_->login_wait;
  }
  if (wait) wait->set(Credentials{email, password});
}

void Api::new_conversation() {
  State* s = s_.get();
  auto client = s->ready_client();
  if (!client) return;
  s->leave_conversation();
  s->loop->post([s, client] {
    try {
      long long id = client->start_conversation(s->machine_id());
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->conversation_id = id;
      }
      log()->info("new conversation id={}", id);
    } catch (const std::exception& e) {
      s->push_error(std::string("Nueva conversacion fallo: ") + e.what());
    }
  });
}

void Api::history(const std::string& kind) {
  State* s = s_.get();
  auto client = s->ready_client();
  if (!client) return;
  s->loop->post([s, client, kind] {
    try {
      Json items = kind == "conversations" ? client->list_conversations(50)
                                           : client->list_my_actions(100);
      Json ev = Json::object();
      ev["type"] = "history";
      ev["kind"] = kind;
      ev["items"] = items;
      s->push(ev);
    } catch (const std::exception& e) {
      s->push_error(std::string("Historial fallo: ") + e.what());
    }
  });
}

void Api::resume(long long conversation_id) {
  State* s = s_.get();
  auto client = s->ready_client();
  if (!client) return;
  s->leave_conversation();
  s->loop->post([s, client, conversation_id] {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->conversation_id = conversation_id;
    }
    try {
      Json messages = client->get_conversation_messages(conversation_id);
      if (!messages.is_array()) throw std::runtime_error("la respuesta no es una lista");
      size_t from = messages.size() > 20 ? messages.size() - 20 : 0;
      for (size_t i = from; i < messages.size(); ++i) {
        const Json& m = messages[i];
        Json role = member_or(m, "role", Json());
        if (role != "user" && role != "assistant") continue;
        s->push_bubble(role.get<std::string>(), member_or(m, "content", ""));
      }
    } catch (const std::exception& e) {
      s->push_error(std::string("Reanudar: ") + e.what());
    }
  });
}

void Api::set_auto(bool on) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->identity.auto_mode = on;
  }
  std::optional<std::string> save_error;
  try {
    s_->save_identity();
  } catch (const std::exception& e) {
    log()->error("saving the identity failed\n{}", base::describe_exception(e));
    save_error = e.what();
  }
  // The switch holds for this process even when the file cannot be written; the user is told
  // that it will not survive a restart.
  Json ev = Json::object();
  ev["type"] = "auto_mode";
  ev["on"] = on;
  s_->push(ev);
  if (save_error)
    s_->push_error("No se pudo guardar el modo automático (se aplica solo hasta cerrar el "
                   "programa): " + *save_error);
}

void Api::set_mode(const std::string& mode) {
  Json ev = Json::object();
  ev["type"] = "agent_mode";
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->agent_mode = mode == "programmer" ? "programmer" : "support";
    ev["mode"] = s_->agent_mode;
  }
  s_->push(ev);
}

void Api::set_unattended(bool on) { s_->unattended->request(on); }

Json Api::pick_files() {
  Json out = Json::array();
  Window* w = s_->window.load();
  if (!w) return out;
  std::vector<std::filesystem::path> paths;
  try {
    paths = w->open_file_dialog();
  } catch (const std::exception& e) {
    log()->warn("file dialog failed: {}", e.what());
  }
  for (const auto& p : paths) {
    Json chip = s_->attachments.add_file(p);
    if (!chip.is_null()) out.push_back(std::move(chip));
  }
  return out;
}

Json Api::add_pasted_image(const std::string& name, const std::string& data_url) {
  auto parsed = parse_data_url(data_url);
  if (!parsed) return Json();
  return s_->attachments.add(name.empty() ? "imagen.png" : name, parsed->mime, parsed->content);
}

void Api::remove_attachment(long long att_id) { s_->attachments.remove(att_id); }

void Api::minimize() {
  if (Window* w = s_->window.load()) {
    try {
      w->minimize();
    } catch (const std::exception& e) {
      log()->warn("minimize failed: {}", e.what());
    }
  }
}

void Api::quit() {
  if (Window* w = s_->window.load()) {
    try {
      w->close();
    } catch (...) {
    }
  }
  s_->deps.exit_process(0);
}

void Api::push(const Json& event) { s_->push(event); }

Identity Api::identity() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->identity;
}

std::optional<long long> Api::conversation_id() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->conversation_id;
}

}  // namespace tavro_agent::web_app
