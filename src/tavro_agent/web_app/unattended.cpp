#include "tavro_agent/web_app/unattended.h"

#include <sstream>
#include <system_error>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/service.h"
#include "tavro_agent/web_app/api_state.h"

namespace tavro_agent::web_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto log() { return base::logger("unattended"); }

const char* py_bool(bool v) { return v ? "True" : "False"; }

/// The device token of a 200 answer: a non-empty text `access_token`, nothing otherwise.
std::optional<std::string> device_token_of(const net::Response& r) {
  if (r.status != 200) return std::nullopt;
  Json j = base::parse_or_discarded(r.body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("access_token");
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Json activity(const std::string& summary) {
  Json e = Json::object();
  e["type"] = "remote_activity";
  e["summary"] = summary;
  return e;
}

}  // namespace

std::string file_error_text(const fs::path& file, const std::exception& e) {
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
    return file.string() + ": " + fe->code().message();
  if (auto* se = dynamic_cast<const std::system_error*>(&e))
    return file.string() + ": " + se->code().message();
  return file.string() + ": " + e.what();
}

// ---- UnattendedSystem -------------------------------------------------------------------

net::Response UnattendedSystem::request_token(const std::string& backend_url,
                                              const std::string& access_token,
                                              const std::string& machine_id,
                                              const base::CancellationToken& cancel) {
  std::string base = backend_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request req;
  req.method = "POST";
  req.url = base + "/v1/agents/unattended_token";
  // Content-Type only labels the JSON body (libcurl would call it a form otherwise).
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}};
  req.body = Json{{"machine_id", machine_id}}.dump();
  req.timeout = 20s;
  req.cancel = cancel;
  return net::request(req);
}

void UnattendedSystem::provision(const std::string& machine_id, const std::string& device_token,
                                 const std::optional<std::string>& user_email, bool auto_mode) {
  try {
    provision_machine_identity(machine_id, device_token, user_email, auto_mode);
  } catch (const std::exception& e) {
    throw std::runtime_error(file_error_text(MACHINE_IDENTITY_FILE(), e));
  }
}

void UnattendedSystem::clear() {
  clear_machine_identity();
  const fs::path& file = MACHINE_IDENTITY_FILE();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  // Still there: a second attempt gives the system's reason, which the clear operation drops.
  fs::remove(file, ec);
  if (!ec && !fs::exists(fs::symlink_status(file))) return;
  throw std::runtime_error(file.string() + ": " +
                           (ec ? ec.message() : std::string("no se pudo borrar")));
}

ServiceStep UnattendedSystem::manage_service(bool install) {
  if (!base::is_win()) return {true, "(servicio solo en Windows)"};
  try {
    operate_service(install);
    return {true, install ? "Servicio instalado y en marcha." : "Servicio eliminado."};
  } catch (const std::exception& e) {
    log()->warn("manage_service(install={}) fallo: {}", py_bool(install), e.what());
    return {false, std::string("No se pudo ") + (install ? "instalar" : "quitar") +
                       " el servicio (" + e.what() + "). Ejecuta el agente como administrador."};
  }
}

void UnattendedSystem::operate_service(bool install) {
  std::ostringstream said;
  ServiceEnv env = service_env;
  env.out = &said;
  if (install)
    install_service(env);
  else
    remove_service(env);
  for (const auto& line : base::split_lines(said.str()))
    if (!line.empty()) log()->info("{}", line);
}

// ---- UnattendedToggle -------------------------------------------------------------------

UnattendedToggle::UnattendedToggle(Api::State& state, std::shared_ptr<UnattendedSystem> system)
    : s_(state), system_(system ? std::move(system) : std::make_shared<UnattendedSystem>()) {}

UnattendedToggle::~UnattendedToggle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    wanted_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UnattendedToggle::request(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  wanted_.push_back(on);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void UnattendedToggle::run() {
  for (;;) {
    bool on;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !wanted_.empty(); });
      if (stopping_) return;
      on = wanted_.front();
      wanted_.pop_front();
    }
    apply(on);
  }
}

void UnattendedToggle::sync_tray() {
  std::shared_ptr<TrayControl> tray;
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(s_.mu);
    tray = s_.tray;
    enabled = s_.identity.unattended_enabled;
  }
  if (!tray) return;
  try {
    tray->set_unattended(enabled);
  } catch (...) {
    // the tray's failure is not the switch's
  }
}

void UnattendedToggle::push_unattended() {
  Json e = Json::object();
  e["type"] = "unattended";
  {
    std::lock_guard<std::mutex> lock(s_.mu);
    e["enabled"] = s_.identity.unattended_enabled;
  }
  s_.push(e);
}

void UnattendedToggle::apply(bool on) {
  Identity id;
  {
    std::lock_guard<std::mutex> lock(s_.mu);
    id = s_.identity;
  }
  const bool before = id.unattended_enabled;
  // The per-user record keeps the switch's state; the device token lives only in the
  // machine-wide file, which the unattended service reads.
  auto record = [&](bool enabled) {
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      s_.identity.unattended_enabled = enabled;
      s_.identity.device_token.reset();
    }
    try {
      s_.save_identity();
    } catch (const std::exception& e) {
      throw std::runtime_error(file_error_text(IDENTITY_FILE(), e));
    }
  };
  try {
    if (on) {
      if (!id.jwt_token || id.jwt_token->empty()) {
        s_.push_error("Inicia sesión antes de activar el modo desatendido.");
        sync_tray();
        return;
      }
      s_.push(activity("Activando acceso desatendido…"));
      net::Response resp;
      try {
        resp =
            system_->request_token(s_.deps.backend_url, *id.jwt_token, id.machine_id, s_.lifetime);
      } catch (const net::Cancelled&) {
        return;  // the controller goes away
      } catch (const std::exception& e) {
        s_.push_error(std::string("No se pudo pedir el token: ") + e.what());
        sync_tray();
        return;
      }
      std::optional<std::string> token = device_token_of(resp);
      if (!token) {
        s_.push_error("Token desatendido rechazado (" + std::to_string(resp.status) +
                      "): " + base::head_chars(resp.body, 200));
        sync_tray();
        return;
      }
      system_->provision(id.machine_id, *token, id.user_email, id.auto_mode);
      record(true);
      ServiceStep step = system_->manage_service(true);
      s_.push(activity("Acceso desatendido activado. " + step.message));
    } else {
      ServiceStep step = system_->manage_service(false);
      system_->clear();
      record(false);
      s_.push(activity("Acceso desatendido desactivado. " + step.message));
    }
    sync_tray();
    push_unattended();
  } catch (const std::exception& e) {
    log()->error("set_unattended failed\n{}", base::describe_exception(e));
    s_.push_error(std::string("Modo desatendido: ") + e.what());
    sync_tray();
    // A change that went half way moved the switch: the page follows the tray.
    bool now;
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      now = s_.identity.unattended_enabled;
    }
    if (now != before) push_unattended();
  }
}

}  // namespace tavro_agent::web_app
