/*
 * Each test gets its own in-process dev server and an Api wired to it, plus a registry of five
 * test tools that report what they did through one process-wide ToolLog. The intended order is
 * SetUp, then start or start_signed_in, then turns and polling helpers, then TearDown. SetUp
 * starts the server and clears the log. start fills in the Api dependencies, attaches the
 * recording window and starts the loop. TearDown releases a held slow tool before destroying the
 * Api, and only then stops the server. The polling helpers wait about 20 s at most and record a
 * failure instead of hanging.
 */
#include "controller_fixture.h"

#include <filesystem>
#include <thread>

#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::testing {

using base::Json;
using namespace std::chrono_literals;

// A function-local static, so the tool functions and the tests share one log for the whole test
// binary. SetUp resets it because it outlives each test.
ToolLog& tool_log() {
  static ToolLog log;
  return log;
}

namespace {

Json echo_tool(std::string text) {
  tool_log().record("echo_tool:" + text);
  Json r = Json::object();
  r["success"] = true;
  r["echo"] = text;
  return r;
}

// The call is recorded before the failure is returned, so a test can see that the tool ran even
// though it reported an error.
Json delete_path(std::string path) {
  tool_log().record("delete_path:" + path);
  Json r = Json::object();
  r["success"] = false;  // a tool's own failure still travels as a ran result
  r["error"] = "No existe: " + path;
  return r;
}

Json execute_shell_command(std::string command) {
  tool_log().record("execute_shell_command:" + command);
  return Json{{"success", true}, {"stdout", "ok"}};
}

// The function holds log.mu for its whole run, and the condition-variable wait releases it while
// blocked. It appends to calls directly because record would try to lock the non-recursive mutex
// again and deadlock. Setting slow_started and notifying wakes wait_slow_started, and the tool
// then stays blocked until release_slow_tool sets release_slow.
Json slow_tool() {
  ToolLog& log = tool_log();
  std::unique_lock<std::mutex> lock(log.mu);
  log.slow_started = true;
  log.cv.notify_all();
  log.cv.wait(lock, [&] { return log.release_slow; });
  log.calls.push_back("slow_tool:done");
  return Json{{"success", true}};
}

// A gated desktop action that runs until its session is stopped (as typing a long text does).
Json gui_wait(double seconds) {
  // The gate returns either a refusal, which is passed back as the tool result, or a session whose
  // stop flag the loop below watches.
  auto gate = tools::gui_session::gate("Sin sesion activa.", "wait " + std::to_string(seconds));
  if (gate.refusal) return *gate.refusal;
  tool_log().record("gui_wait:admitted");
  // The loop checks the stop flag every 10 ms, 2000 times at most, so it runs about 20 s whatever
  // `seconds` says. The argument only appears in the gate's description.
  for (int i = 0; i < 2000 && !gate.session->stop_requested(); ++i)
    std::this_thread::sleep_for(10ms);
  tool_log().record(gate.session->stop_requested() ? "gui_wait:stopped" : "gui_wait:done");
  return Json{{"success", true}};
}

}  // namespace

tools::Registry& test_registry() {
  // The registry is built once and shared by all tests, for Linux. The group lambda ignores the Os
  // it is given. The `true` flag is set on delete_path and execute_shell_command, the two tools
  // the header lists as asking.
  static tools::Registry registry(
      {tools::ToolGroup{"test",
                        [](base::Os) {
                          using tools::optional;
                          using tools::required;
                          return std::vector<tools::ToolRow>{
                              tools::tool_row("echo_tool", false, "Repite un texto", echo_tool,
                                              {required("text")}),
                              tools::tool_row("delete_path", true, "Elimina una ruta", delete_path,
                                              {required("path")}),
                              tools::tool_row("execute_shell_command", true,
                                              "Ejecuta un comando", execute_shell_command,
                                              {required("command")}),
                              tools::tool_row("slow_tool", false, "Tarda", slow_tool, {}),
                              tools::tool_row("gui_wait", false, "Esperar N segundos", gui_wait,
                                              {required("seconds")}),
                          };
                        }}},
      base::Os::Linux);
  return registry;
}

void ControllerTest::SetUp() {
  // Port 0 leaves the port choice to the system, and server->url() reports the result. The one
  // seeded user is the account that fresh_token logs in with.
  radaduv::devserver::ServerOptions opts;
  opts.port = 0;
  opts.users = {{kEmail, kPassword}};
  server = std::make_unique<radaduv::devserver::DevServer>(opts);
  server->start();
  ToolLog& log = tool_log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.calls.clear();
  log.slow_started = false;
  log.release_slow = false;
}

void ControllerTest::TearDown() {
  // The slow tool is released first so that a tool thread blocked in slow_tool can return before
  // the Api is destroyed. The Api is reset before the server stops.
  tool_log().release_slow_tool();
  api.reset();
  server->stop();
}

web_app::Api& ControllerTest::start(Identity identity, web_app::ApiDeps deps) {
  // An empty URL means this test's server. A caller's URL, such as an unreachable address, is kept
  // as given.
  deps.backend_url = deps.backend_url.empty() ? server->url() : deps.backend_url;
  deps.load_identity = [identity] { return identity; };
  // When fail_save is set, this throws a filesystem_error whose message contains "cannot write",
  // as an unwritable folder would. Otherwise the identity is appended under saved_mu, the lock
  // that guards `saved`.
  deps.save_identity = [this](const Identity& id) {
    if (fail_save)
      throw std::filesystem::filesystem_error(
          "cannot write", std::make_error_code(std::errc::permission_denied));
    std::lock_guard<std::mutex> lock(saved_mu);
    saved.push_back(id);
  };
  deps.registry = &test_registry();
  // Default hooks are installed only where the caller left them empty, so a test can supply its
  // own inventory or exit handler.
  if (!deps.collect_inventory)
    deps.collect_inventory = [](const std::string& mid) {
      return Json{{"machine_id", mid}, {"hostname", "prueba"}, {"os", "Linux"}, {"cpu", "x"},
                  {"ram_gb", 1.0}, {"disks", Json::array()}};
    };
  // A controller that tries to exit the process fails the test instead.
  if (!deps.exit_process) deps.exit_process = [](int) { FAIL() << "process exit"; };
  api = std::make_unique<web_app::Api>(std::move(deps));
  api->attach(&window);
  api->start_loop();
  return *api;
}

std::string ControllerTest::fresh_token() {
  BackendClient client(server->url());
  return client.agent_login(kEmail, kPassword)["access_token"].get<std::string>();
}

web_app::Api& ControllerTest::start_signed_in(bool auto_mode, web_app::ApiDeps extra) {
  Identity id;
  id.machine_id = kMachine;
  id.jwt_token = fresh_token();
  id.user_email = kEmail;
  id.auto_mode = auto_mode;
  web_app::Api& a = start(id, std::move(extra));
  // Waiting for the greeting consumes that bubble, so the test's next window.next starts after it.
  Json greeting = window.next("bubble");
  EXPECT_EQ(greeting["text"], std::string("Hola ") + kEmail + ". Soy tu asistente. ¿Que necesitas?");
  return a;
}

void ControllerTest::turn(web_app::Api& a, Json events, const std::string& text) {
  server->script_next_turn(Json{{"events", std::move(events)}});
  a.send(text);
}

Json ControllerTest::wait_tool_results(size_t n) {
  // The loop polls every 50 ms, 400 times at most, which is about 20 s. On timeout it adds a
  // failure and returns whatever results the server holds.
  for (int i = 0; i < 400; ++i) {
    Json r = tool_results();
    if (r.size() >= n) return r;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "backend got " << tool_results().size() << " tool results, wanted " << n;
  return tool_results();
}

bool ControllerTest::eventually(const std::function<bool()>& pred) {
  // The predicate is checked 1000 times, 20 ms apart, and then once more, so a condition met at
  // the very end still counts.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool ControllerTest::wait_turn_status(const std::string& status) {
  return eventually([&] {
    Json t = server->turns();
    return !t.empty() && t.back()["status"] == status;
  });
}

}  // namespace tavro_agent::testing
