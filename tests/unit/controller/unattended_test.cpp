// The unattended-access switch: its outcomes and events, the machine-wide file and the per-user
// record it leaves, the order of file writes against the service, the tray's mark after every
// outcome, and changes that arrive while one runs.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "controller_fixture.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/runnable.h"
#include "tavro_agent/config.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/platform/standin/simulated_service_manager.h"
#include "tavro_agent/service.h"
#include "tavro_agent/web_app/unattended.h"

namespace tavro_agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web_app::Api;
using web_app::ApiDeps;

constexpr const char* kUserToken = "tok-usuario";
// The first event of every attempt that gets past the sign-in check.
const std::string kActivating = "Activando acceso desatendido…";
// The only event when the identity holds no user token.
const std::string kSignInHint = "Inicia sesión antes de activar el modo desatendido.";

// Records every check mark the controller sets and wakes waiters. The marks show what the tray
// displays after each outcome.
struct MarkTray : web_app::TrayControl {
  void set_remote(bool) override {}
  void set_unattended(bool enabled) override {
    std::lock_guard<std::mutex> lock(mu);
    marks.push_back(enabled);
    cv.notify_all();
  }
  /// Waits until `n` marks were set; returns them.
  std::vector<bool> wait_marks(size_t n) {
    // Waits at most 20 s and then returns whatever marks exist, so callers compare the count.
    // wait_marks(0) returns the current marks without waiting.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 20s, [&] { return marks.size() >= n; });
    return marks;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> marks;
};

/// Answers the token request itself, records every step with what the machine-wide file held
/// at that moment, and plays the Windows service manager.
struct StandInSystem : web_app::UnattendedSystem {
  // Answers 200 with "dev-tok", the device token that the recorded steps later see in the
  // machine-wide file.
  net::Response answer{200, {}, R"({"access_token":"dev-tok","token_type":"bearer"})"};
  // When set, each service operation is recorded and then throws ServiceError with this text.
  std::optional<std::string> service_error;
  /// The production service step over `service_env` instead of playing the manager.
  bool real_service = false;
  /// Holds the token request until released (or cancelled).
  bool hold_request = false;

  // Records the step before holding, so wait_steps(1) proves the request has started. It polls
  // every 10 ms and throws net::Cancelled once the token is cancelled, whether held or not.
  net::Response request_token(const std::string&, const std::string& token,
                              const std::string& machine_id,
                              const base::CancellationToken& cancel) override {
    record("request " + token + " " + machine_id);
    std::unique_lock<std::mutex> lock(mu);
    while (hold_request && !cancel.cancelled()) cv.wait_for(lock, 10ms);
    if (cancel.cancelled()) throw net::Cancelled();
    return answer;
  }
  // Records first and then lets the base class write the machine-wide file. The step therefore
  // shows the file as it was before provisioning.
  void provision(const std::string& machine_id, const std::string& device_token,
                 const std::optional<std::string>& user_email, bool auto_mode) override {
    record("provision");
    UnattendedSystem::provision(machine_id, device_token, user_email, auto_mode);
  }
  void clear() override {
    record("clear");
    UnattendedSystem::clear();
  }
  void operate_service(bool install) override {
    record(install ? "install" : "remove");
    if (real_service) return UnattendedSystem::operate_service(install);
    if (service_error) throw ServiceError(*service_error);
  }

  // Reads the machine-wide file outside the lock and notes its device token. "none" means no file;
  // "null" means a file without a token.
  void record(const std::string& step) {
    auto m = load_machine_identity();
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(step + " [file: " + (m ? m->device_token.value_or("null") : "none") + "]");
    cv.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    hold_request = false;
  }
  // Returns false if fewer than n steps were recorded within 20 s.
  bool wait_steps(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return steps.size() >= n; });
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mu);
    return steps;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
};

// Builders for the expected page events; ev() comes from the fixture.
Json activity(const std::string& summary) {
  return ev({{"type", "remote_activity"}, {"summary", summary}});
}
Json error(const std::string& message) { return ev({{"type", "error"}, {"message", message}}); }
Json unattended(bool on) { return ev({{"type", "unattended"}, {"enabled", on}}); }

/// The backend's answer to every request.
void answer_with(RawHttpServer& server, int status, std::string body) {
  // Every request to the server, whatever its path, gets this status and body.
  server.set_answer([status, body](const RawRequest&, RawConnection& conn) {
    conn.write(RawHttpServer::respond(status, body));
    return true;
  });
}

// A signed-in identity: machine id, user token and email. Only the stored switch state varies.
Identity signed_in(bool unattended_enabled = false) {
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = kUserToken;
  id.user_email = kEmail;
  id.unattended_enabled = unattended_enabled;
  return id;
}

/// The controller without its loop (the switch needs only the identity) and a tray.
class UnattendedTest : public ::testing::Test {
 protected:
  // Starts each test without a machine-wide file, so a file left elsewhere cannot look like
  // provisioning.
  void SetUp() override { clear_machine_identity(); }
  // Drops the controller first so no toggle thread writes while the file is removed. remove_all
  // also clears the folder one test puts at the file's path.
  void TearDown() override {
    api.reset();
    std::error_code ec;
    fs::remove_all(MACHINE_IDENTITY_FILE(), ec);
  }

  // Builds a controller with only the identity callbacks, the given system and a registry. A null
  // system makes the production token request go to backend_url.
  Api& make(Identity id, std::shared_ptr<web_app::UnattendedSystem> system,
            std::string backend_url = "http://127.0.0.1:9") {
    ApiDeps deps;
    deps.backend_url = std::move(backend_url);
    deps.load_identity = [id] { return id; };
    // A held save blocks until the test clears hold_save, after telling it through save_held.
    // fail_save makes every save throw a permission error, and only saves that succeed are
    // recorded.
    deps.save_identity = [this](const Identity& saved_id) {
      {
        std::unique_lock<std::mutex> lock(saved_mu);
        // save_held keeps later saves from blocking, so only the first save is held.
        if (hold_save && !save_held) {
          save_held = true;
          saved_cv.notify_all();
          saved_cv.wait(lock, [&] { return !hold_save; });
        }
      }
      if (fail_save)
        throw fs::filesystem_error("cannot write",
                                   std::make_error_code(std::errc::permission_denied));
      std::lock_guard<std::mutex> lock(saved_mu);
      saved.push_back(saved_id);
    };
    deps.unattended = std::move(system);
    deps.registry = &test_registry();
    // Any call to exit the process fails the test instead.
    deps.exit_process = [](int) { FAIL() << "process exit"; };
    api = std::make_unique<Api>(std::move(deps));
    api->attach(&window);
    api->set_tray(tray);
    return *api;
  }

  /// Toggles and waits for the outcome: the tray's mark and `events` UI events; returns them.
  std::vector<Json> toggle(bool on, size_t events) {
    // The mark count before the toggle; wait_marks(0) returns it at once.
    size_t marks = tray->wait_marks(0).size();
    window.skip_all();
    // Event count at the start, so the wait below counts only events caused by this toggle.
    const size_t from = window.events().size();
    api->set_unattended(on);
    // Each toggle outcome must set exactly one new mark.
    EXPECT_EQ(tray->wait_marks(marks + 1).size(), marks + 1) << "no tray mark";
    window.wait_until([&](const std::vector<Json>& e) { return e.size() >= from + events; });
    return window.rest();
  }
  std::vector<Identity> saves() {
    std::lock_guard<std::mutex> lock(saved_mu);
    return saved;
  }

  RecordingWindow window;
  std::shared_ptr<MarkTray> tray = std::make_shared<MarkTray>();
  std::mutex saved_mu;
  std::condition_variable saved_cv;
  std::vector<Identity> saved;
  bool fail_save = false;
  // saved, hold_save and save_held are read and written only under saved_mu, which the saves and
  // the test both take.
  bool hold_save = false;  // under saved_mu
  bool save_held = false;
  // Declared last so it is destroyed first, before the window, the tray and the save state its
  // callbacks use.
  std::unique_ptr<Api> api;
};

// ---- Linux: the production effects against real files -----------------------------------

TEST_F(ControllerTest, UnattendedOnThenOffAgainstTheBackendWithRealFiles) {
  // Linux run of the production path against the reference backend. Turning on writes an
  // owner-only machine-wide file with a device token and no user token. Turning off deletes it.
  // The per-user record keeps the user token but never the device token.
  clear_machine_identity();
  // Signed in with auto mode on, which the machine-wide file must carry over.
  Api& a = start_signed_in(true);
  auto tray = std::make_shared<MarkTray>();
  a.set_tray(tray);
  window.skip_all();

  a.set_unattended(true);
  EXPECT_EQ(window.next("remote_activity"), activity(kActivating));
  EXPECT_EQ(window.next("remote_activity"),
            activity("Acceso desatendido activado. (servicio solo en Windows)"));
  EXPECT_EQ(window.next("unattended"), unattended(true));
  EXPECT_EQ(tray->wait_marks(1), std::vector<bool>{true});

  const fs::path file = MACHINE_IDENTITY_FILE();
  ASSERT_TRUE(fs::exists(file));
  // Only owner read and write: the file holds a device token.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Json stored = Json::parse(read_bytes(file));
  EXPECT_TRUE(stored["jwt_token"].is_null());
  EXPECT_EQ(stored["machine_id"], kMachine);
  EXPECT_EQ(stored["user_email"], kEmail);
  EXPECT_EQ(stored["auto_mode"], true);
  EXPECT_EQ(stored["unattended_enabled"], true);
  ASSERT_TRUE(stored["device_token"].is_string());
  const std::string device = stored["device_token"];
  EXPECT_FALSE(device.empty());
  // The device token is a separate token, not the user's token copied over.
  EXPECT_NE(device, a.identity().jwt_token.value_or(""));
  {
    std::lock_guard<std::mutex> lock(saved_mu);
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(saved.back().unattended_enabled);
    // The device token is only in the machine-wide file, never in the per-user record.
    EXPECT_EQ(saved.back().device_token, std::nullopt);  // only in the machine-wide file
    EXPECT_TRUE(saved.back().jwt_token.has_value());
  }

  window.skip_all();
  a.set_unattended(false);
  EXPECT_EQ(window.next("remote_activity")["summary"],
            "Acceso desatendido desactivado. (servicio solo en Windows)");
  EXPECT_EQ(window.next("unattended"), unattended(false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(tray->wait_marks(2), (std::vector<bool>{true, false}));
  std::lock_guard<std::mutex> lock(saved_mu);
  EXPECT_FALSE(saved.back().unattended_enabled);
  EXPECT_EQ(saved.back().device_token, std::nullopt);
  // Turning off keeps the auto-mode setting in the per-user record.
  EXPECT_TRUE(saved.back().auto_mode);
}

// The production request is a POST whose bearer is the user token and whose body holds only the
// machine id. The trailing slash on the URL still yields a single-slash path.
TEST_F(UnattendedTest, TheTokenRequestCarriesOnlyTheUserTokenAndTheMachineId) {
  RawHttpServer backend("/none", [](const RawRequest&, RawConnection&) {});
  answer_with(backend, 200, R"({"access_token":"dev-tok"})");
  // Three events expected: the activating notice, the done notice and the unattended event.
  make(signed_in(), nullptr, backend.url() + "/");
  toggle(true, 3);
  auto reqs = backend.recorded();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/agents/unattended_token");
  EXPECT_NE(reqs[0].headers.find(std::string("Authorization: Bearer ") + kUserToken),
            std::string::npos)
      << reqs[0].headers;
  EXPECT_EQ(Json::parse(reqs[0].body), Json({{"machine_id", kMachine}}));
  auto m = load_machine_identity();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device_token, "dev-tok");
}

// Any answer other than a 200 with a non-empty string token is a refusal. The refusal shows status
// and body, leaves no file and saves nothing, and each attempt sets the mark back to off.
TEST_F(UnattendedTest, RefusedOrFailedTokenRequestChangesNothing) {
  // 300 characters, two bytes each: only the first 200 characters are shown.
  std::string long_body;
  // 300 characters of two bytes each; the message keeps the first 200 characters, not the first
  // 200 bytes.
  for (int i = 0; i < 300; ++i) long_body += "ñ";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "ñ";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, long_body, "Token desatendido rechazado (403): " + first_200},
      {500, "boom", "Token desatendido rechazado (500): boom"},
      {201, R"({"access_token":"x"})",
       R"(Token desatendido rechazado (201): {"access_token":"x"})"},
      // A 200 without a usable token is a refusal, never an empty token provisioned.
      {200, "{}", "Token desatendido rechazado (200): {}"},
      {200, R"({"access_token":""})", R"(Token desatendido rechazado (200): {"access_token":""})"},
      {200, R"({"access_token":7})", R"(Token desatendido rechazado (200): {"access_token":7})"},
      {200, "no es json", "Token desatendido rechazado (200): no es json"},
  };
  RawHttpServer backend("/none", [](const RawRequest&, RawConnection&) {});
  make(signed_in(), nullptr, backend.url());
  for (const Case& c : cases) {
    answer_with(backend, c.status, c.body);
    // Each refusal gives exactly two events, the activating notice and the error, and no
    // unattended event.
    EXPECT_EQ(Json(toggle(true, 2)), Json({activity(kActivating), error(c.message)})) << c.status;
    EXPECT_FALSE(fs::exists(MACHINE_IDENTITY_FILE()));
  }
  EXPECT_FALSE(api->identity().unattended_enabled);
  EXPECT_TRUE(saves().empty());
  // One false mark per case, because each failed attempt restores the mark.
  EXPECT_EQ(tray->wait_marks(0), std::vector<bool>(cases.size(), false));
}

// The server is destroyed before the toggle, so its URL no longer reaches it. That is reported
// with a different prefix than a refused answer.
TEST_F(UnattendedTest, UnreachableBackendIsReportedAsAFailedRequest) {
  std::string url;
  {
    RawHttpServer gone("/none", [](const RawRequest&, RawConnection&) {});
    url = gone.url();
  }
  make(signed_in(), nullptr, url);
  auto events = toggle(true, 2);
  ASSERT_EQ(events.size(), 2u) << Json(events).dump();
  EXPECT_EQ(events[0], activity(kActivating));
  EXPECT_EQ(events[1]["type"], "error");
  EXPECT_EQ(events[1]["message"].get<std::string>().rfind("No se pudo pedir el token: ", 0), 0u)
      << events[1];
  EXPECT_EQ(tray->wait_marks(0), std::vector<bool>{false});
}

// Without a user token only the hint is shown and no request is made. The mark returns to the
// stored state, on or off.
TEST_F(UnattendedTest, SignedOutGetsOnlyTheHintAndNoRequest) {
  RawHttpServer backend("/none", [](const RawRequest&, RawConnection&) {});
  for (bool stored : {false, true}) {
    Identity id;
    id.machine_id = kMachine;
    id.unattended_enabled = stored;
    make(id, nullptr, backend.url());
    // Clears marks left by the previous round, since the same tray is reused across controllers.
    tray->marks.clear();
    EXPECT_EQ(Json(toggle(true, 1)), Json({error(kSignInHint)}));
    // The tray's own click is undone: the mark shows the stored state.
    EXPECT_EQ(tray->wait_marks(0), std::vector<bool>{stored});
  }
  EXPECT_TRUE(backend.recorded().empty());
}

// With the tray set to null, the outcome still reaches the page.
TEST_F(UnattendedTest, WithoutATrayTheOutcomeStillReachesThePage) {
  auto system = std::make_shared<StandInSystem>();
  make(signed_in(), system);
  api->set_tray(nullptr);
  api->set_unattended(true);
  EXPECT_EQ(window.next("unattended"), unattended(true));
}

// ProgramData points at a plain file, so the machine-wide file's folder cannot be created. The
// error names the file and the system's reason, and nothing is saved.
TEST_F(UnattendedTest, UnwritableMachineWideFolderEndsWithTheFileAndTheSystemsReason) {
  TempDir dir;
  write_bytes(dir / "plain", "not a folder");
  RawHttpServer backend("/none", [](const RawRequest&, RawConnection&) {});
  answer_with(backend, 200, R"({"access_token":"dev-tok"})");
  std::vector<Json> events;
  std::string file;
  {
    ScopedEnv pd("ProgramData", (dir / "plain").string());
    reload_config_for_testing();
    make(signed_in(), nullptr, backend.url());
    events = toggle(true, 2);
    // Read inside the scope, because the path depends on the config loaded from ProgramData.
    file = MACHINE_IDENTITY_FILE().string();
  }
  // Restores the config after ScopedEnv has put ProgramData back.
  reload_config_for_testing();
  EXPECT_EQ(Json(events), Json({activity(kActivating),
                                error("Modo desatendido: " + file + ": Not a directory")}));
  EXPECT_FALSE(api->identity().unattended_enabled);
  EXPECT_TRUE(saves().empty());
  EXPECT_EQ(tray->wait_marks(0), std::vector<bool>{false});
}

// Turning off when the file cannot be deleted reports the path and the system's reason. The switch
// stays on with no unattended event and no save, and the mark goes back to on.
TEST_F(UnattendedTest, MachineWideFileThatCannotBeDeletedKeepsTheSwitchOn) {
  // A folder with something in it where the file should be: deleting it fails (also as root).
  fs::create_directories(MACHINE_IDENTITY_FILE() / "x");
  auto system = std::make_shared<StandInSystem>();
  make(signed_in(true), system);
  auto events = toggle(false, 1);
  EXPECT_EQ(Json(events), Json({error("Modo desatendido: " + MACHINE_IDENTITY_FILE().string() +
                                      ": Directory not empty")}));
  EXPECT_TRUE(api->identity().unattended_enabled);
  EXPECT_TRUE(saves().empty());
  EXPECT_EQ(tray->wait_marks(0), std::vector<bool>{true});
}

// The machine-wide file is written but the per-user save fails. The error names the per-user file,
// yet an unattended(true) event follows, so the page shows on as the tray does.
TEST_F(UnattendedTest, FailedUserSaveAfterProvisioningShowsTheSwitchOnAsTheTrayDoes) {
  auto system = std::make_shared<StandInSystem>();
  fail_save = true;
  make(signed_in(), system);
  auto events = toggle(true, 3);
  EXPECT_EQ(Json(events),
            Json({activity(kActivating),
                  error("Modo desatendido: " + IDENTITY_FILE().string() + ": Permission denied"),
                  unattended(true)}));
  EXPECT_TRUE(fs::exists(MACHINE_IDENTITY_FILE()));
  EXPECT_EQ(tray->wait_marks(0), std::vector<bool>{true});
}

// ---- Windows: the service step through the stand-in --------------------------------------

TEST_F(UnattendedTest, WindowsServiceStepOutcomesAndOrderAgainstTheFile) {
  // Forces the Windows branch. A ring-buffer sink on the "unattended" logger captures warnings. A
  // failed service step still completes the switch, with a message asking for administrator rights
  // and a logged warning.
  base::ScopedPlatformForTesting windows(base::Os::Windows);
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = base::logger("unattended");
  logger->sinks().push_back(ring);
  struct Case {
    std::optional<std::string> service_error;
    std::string on_text, off_text;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       "Acceso desatendido activado. Servicio instalado y en marcha.",
       "Acceso desatendido desactivado. Servicio eliminado.",
       {}},
      {"Acceso denegado.",
       "Acceso desatendido activado. No se pudo instalar el servicio (Acceso denegado.). "
       "Ejecuta el agente como administrador.",
       "Acceso desatendido desactivado. No se pudo quitar el servicio (Acceso denegado.). "
       "Ejecuta el agente como administrador.",
       {"manage_service(install=True) fallo: Acceso denegado.",
        "manage_service(install=False) fallo: Acceso denegado."}},
  };
  for (const Case& c : cases) {
    auto system = std::make_shared<StandInSystem>();
    // Per case: no error means success; otherwise both install and remove throw this text.
    system->service_error = c.service_error;
    make(signed_in(), system);
    tray->marks.clear();
    EXPECT_EQ(Json(toggle(true, 3)),
              Json({activity(kActivating), activity(c.on_text), unattended(true)}));
    EXPECT_EQ(Json(toggle(false, 2)), Json({activity(c.off_text), unattended(false)}));
    // The service's first start finds the token; its removal comes before the file goes.
    EXPECT_EQ(system->recorded(),
              (std::vector<std::string>{
                  std::string("request ") + kUserToken + " " + kMachine + " [file: none]",
                  "provision [file: none]", "install [file: dev-tok]", "remove [file: dev-tok]",
                  "clear [file: dev-tok]"}));
    EXPECT_FALSE(fs::exists(MACHINE_IDENTITY_FILE()));
    EXPECT_EQ(tray->wait_marks(0), (std::vector<bool>{true, false}));
    std::vector<std::string> warnings;
    for (const auto& m : ring->last_raw())
      if (m.level == spdlog::level::warn) warnings.emplace_back(m.payload.data(), m.payload.size());
    EXPECT_EQ(warnings, c.warnings);
    // Replaces the sink, so the second case sees only its own warnings.
    logger->sinks().pop_back();
    ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger->sinks().push_back(ring);
  }
  // Removes the last sink so the shared logger does not keep a pointer into this test.
  logger->sinks().pop_back();
}

// A file is already in place and the service was never installed. Removal fails, but the switch
// still deletes the file and saves the state as off.
TEST_F(UnattendedTest, WindowsOffWhereTheServiceWasNeverInstalledStillDeletesTheFile) {
  base::ScopedPlatformForTesting windows(base::Os::Windows);
  provision_machine_identity(kMachine, "dev-tok", std::string(kEmail), false);
  auto system = std::make_shared<StandInSystem>();
  system->service_error = "El servicio especificado no existe como servicio instalado.";
  make(signed_in(true), system);
  EXPECT_EQ(Json(toggle(false, 2)),
            Json({activity("Acceso desatendido desactivado. No se pudo quitar el servicio (El "
                           "servicio especificado no existe como servicio instalado.). Ejecuta el "
                           "agente como administrador."),
                  unattended(false)}));
  EXPECT_FALSE(fs::exists(MACHINE_IDENTITY_FILE()));
  EXPECT_FALSE(saves().back().unattended_enabled);
}

/// The service body's work: runs until stopped.
struct IdleBody : base::Runnable {
  // Blocks the service body until stop() is called, standing in for a supervisor that runs until
  // told to stop.
  void run() override {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }
  // Sets the flag under the lock before notifying, so run() cannot miss the wake-up.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

TEST_F(UnattendedTest, WindowsProductionStepInstallsAndRemovesTheService) {
  // The real install and remove steps run against a simulated service manager, once as
  // administrator and once without.
  base::ScopedPlatformForTesting windows(base::Os::Windows);
  platform::SimulatedServiceManager scm;
  ServiceEnv env;
  env.control = &scm;
  // The path contains spaces, so the expected command line quotes it and appends --service-run.
  env.executable = "C:\\Program Files\\RadadUV\\radaduv.exe";
  env.make_supervisor = [] { return std::make_unique<IdleBody>(); };
  // When the manager starts the service, the service dispatcher runs with the same environment.
  scm.set_process([env](const std::string&) { run_service_dispatcher(env); });
  for (bool admin : {true, false}) {
    scm.set_administrator(admin);
    auto system = std::make_shared<StandInSystem>();
    system->real_service = true;
    system->service_env = env;
    make(signed_in(), system);
    std::string install_text = "Servicio instalado y en marcha.";
    std::string remove_text = "Servicio eliminado.";
    if (!admin) {
      // What the service operations themselves refuse with, in the switch's own message.
      auto refusal = [&](const std::function<int()>& op) {
        try {
          op();
        } catch (const ServiceError& e) {
          return std::string(e.what());
        }
        return std::string("no refusal");
      };
      install_text = "No se pudo instalar el servicio (" +
                     refusal([&] { return install_service(env); }) +
                     "). Ejecuta el agente como administrador.";
      remove_text = "No se pudo quitar el servicio (" +
                    refusal([&] { return remove_service(env); }) +
                    "). Ejecuta el agente como administrador.";
    }
    EXPECT_EQ(Json(toggle(true, 3)),
              Json({activity(kActivating), activity("Acceso desatendido activado. " + install_text),
                    unattended(true)}));
    if (admin) {
      auto config = scm.config(SVC_NAME);
      ASSERT_TRUE(config);
      EXPECT_EQ(config->command_line, "\"C:\\Program Files\\RadadUV\\radaduv.exe\" --service-run");
      EXPECT_TRUE(scm.wait_for_state(SVC_NAME, platform::ServiceState::Running));
    }
    EXPECT_EQ(
        Json(toggle(false, 2)),
        Json({activity("Acceso desatendido desactivado. " + remove_text), unattended(false)}));
    EXPECT_FALSE(scm.config(SVC_NAME));
    EXPECT_FALSE(fs::exists(MACHINE_IDENTITY_FILE()));
  }
  // Ends the controller and its thread before the local manager and env it uses are destroyed.
  api.reset();
}

// ---- changes that meet -------------------------------------------------------------------

TEST_F(UnattendedTest, SecondToggleWaitsForTheFirstThenAppliesItsOwnState) {
  // The first toggle is held inside its token request. The second toggle must not start until the
  // first ends, and then it applies its own state, off.
  auto system = std::make_shared<StandInSystem>();
  system->hold_request = true;
  make(signed_in(), system);
  api->set_unattended(true);
  ASSERT_TRUE(system->wait_steps(1));
  api->set_unattended(false);
  // Gives a wrongly started second change time to record a step.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(system->recorded().size(), 1u) << "the second change started before the first ended";
  system->release();
  EXPECT_EQ(tray->wait_marks(2), (std::vector<bool>{true, false}));
  window.wait_until([](const std::vector<Json>& e) {
    return std::count(e.begin(), e.end(), unattended(false)) == 1;
  });
  EXPECT_EQ(
      Json(window.events()),
      Json({activity(kActivating),
            activity("Acceso desatendido activado. (servicio solo en Windows)"), unattended(true),
            activity("Acceso desatendido desactivado. (servicio solo en Windows)"),
            unattended(false)}));
  EXPECT_FALSE(fs::exists(MACHINE_IDENTITY_FILE()));
  EXPECT_FALSE(api->identity().unattended_enabled);
}

// While the request is held and an off change is queued, dropping the controller cancels the
// request. The queued change never runs, and no file is written.
TEST_F(UnattendedTest, DroppingTheControllerAbandonsTheRunningRequestAndTheQueuedChanges) {
  auto system = std::make_shared<StandInSystem>();
  system->hold_request = true;
  make(signed_in(), system);
  api->set_unattended(true);
  ASSERT_TRUE(system->wait_steps(1));
  api->set_unattended(false);
  api.reset();  // joins the toggle's thread: the held request sees the cancellation
  EXPECT_EQ(system->recorded().size(), 1u);
  EXPECT_FALSE(fs::exists(MACHINE_IDENTITY_FILE()));
}

// The per-user save of the switch is held while auto mode changes on another thread. The last save
// must contain both changes and match the controller's identity.
TEST_F(UnattendedTest, ConcurrentSavesLeaveTheFileWithTheLatestRecord) {
  auto system = std::make_shared<StandInSystem>();
  hold_save = true;
  make(signed_in(), system);
  api->set_unattended(true);
  {
    std::unique_lock<std::mutex> lock(saved_mu);
    ASSERT_TRUE(saved_cv.wait_for(lock, 20s, [&] { return save_held; }));
  }
  // Auto mode changes while the switch's save is under way.
  std::thread page([&] { api->set_auto(true); });
  // Gives set_auto time to reach its own save while the switch's save is held.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lock(saved_mu);
    hold_save = false;
  }
  saved_cv.notify_all();
  page.join();
  // Waits for the switch to finish before the saves are read.
  window.next("unattended");
  auto all = saves();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().auto_mode);
  EXPECT_TRUE(all.back().unattended_enabled);
  EXPECT_EQ(all.back(), api->identity());
}

}  // namespace
}  // namespace tavro_agent::testing
