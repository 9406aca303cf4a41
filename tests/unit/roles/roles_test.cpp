// The role switches: only an exact first argument picks a role, the role's integer is the
// exit code, and a failing role ends with its text on standard error and 1.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/roles.h"
#include "tavro_agent/service.h"

namespace tavro_agent {
namespace {

// The outcome of one dispatch: exit code, recorded calls and standard error text.
struct RoleRun {
  int code = -1;
  std::vector<std::string> calls;  // in order; the desktop with the arguments it was given
  std::string err;
};

// Every role records itself and answers its own code, so a wrong dispatch shows.
Roles recording_roles(std::vector<std::string>& calls) {
  Roles r;
  r.init_host_logging = [&calls] { calls.push_back("host-log"); };
  // Each role lambda holds calls by reference, so the vector must outlive the Roles. run keeps it
  // inside the RoleRun it returns.
  auto role = [&calls](const char* name, int code) {
    return [&calls, name, code] {
      calls.push_back(name);
      return code;
    };
  };
  r.headless = role("headless", 10);
  r.supervise = role("supervise", 11);
  r.service_run = role("service-run", 12);
  r.service_install = role("service-install", 13);
  r.service_remove = role("service-remove", 14);
  r.service_start = role("service-start", 15);
  r.service_stop = role("service-stop", 16);
  // The desktop records every argv entry, including argv[0], so a test can see that all arguments
  // reach it unchanged.
  r.desktop = [&calls](int argc, char** argv) {
    std::string c = "desktop";
    for (int i = 0; i < argc; ++i) c += std::string(" ") + argv[i];
    calls.push_back(c);
    return 0;
  };
  return r;
}

// Prepends the program name and builds a null-terminated argv that points into args, which lives
// until run_role returns. change can replace a role before dispatch.
RoleRun run(std::vector<std::string> args, const std::function<void(Roles&)>& change = {}) {
  RoleRun out;
  Roles roles = recording_roles(out.calls);
  if (change) change(roles);
  args.insert(args.begin(), "radaduv");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::ostringstream err;
  out.code = run_role(static_cast<int>(args.size()), argv.data(), roles, err);
  out.err = err.str();
  return out;
}

using Calls = std::vector<std::string>;

// Only the first argument counts, and only an exact match. Any other value reaches the desktop
// with the full argv and its exit 0. headless, supervise and service-run set up host logging
// first; the management switches do not.
TEST(Roles, FirstArgumentPicksTheRoleByExactMatch) {
  struct Case {
    std::vector<std::string> args;
    int code;
    Calls calls;
  } cases[] = {
      {{}, 0, {"desktop radaduv"}},
      {{"--unknown"}, 0, {"desktop radaduv --unknown"}},
      {{"--foo", "--headless"}, 0, {"desktop radaduv --foo --headless"}},
      {{""}, 0, {"desktop radaduv "}},
      {{"--HEADLESS"}, 0, {"desktop radaduv --HEADLESS"}},
      {{"--headless=new"}, 0, {"desktop radaduv --headless=new"}},
      {{"-headless"}, 0, {"desktop radaduv -headless"}},
      {{" --headless"}, 0, {"desktop radaduv  --headless"}},
      {{"--service"}, 0, {"desktop radaduv --service"}},
      {{"--headless"}, 10, {"host-log", "headless"}},
      {{"--headless", "--supervise", "x"}, 10, {"host-log", "headless"}},
      {{"--supervise"}, 11, {"host-log", "supervise"}},
      {{"--service-run"}, 12, {"host-log", "service-run"}},
      // Management operations keep the desktop's log alone: no host log file for them.
      {{"--service-install"}, 13, {"service-install"}},
      {{"--service-remove"}, 14, {"service-remove"}},
      {{"--service-start"}, 15, {"service-start"}},
      {{"--service-stop", "--headless"}, 16, {"service-stop"}},
  };
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    RoleRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.calls, c.calls) << what;
    EXPECT_EQ(r.err, "") << what;
    // is_role_switch must agree with the dispatch: true exactly when the last call was not the
    // desktop. With no arguments it is asked about "(none)".
    EXPECT_EQ(is_role_switch(what), c.calls.back().rfind("desktop", 0) != 0) << what;
  }
}

// Every failure ends with code 1 and one line on standard error. An exception that is not a
// std::exception gets a generic text, and a missing role names its switch. A logging set-up that
// throws stops the role from running at all.
TEST(Roles, AFailingRoleEndsWithItsTextOnStandardErrorAnd1) {
  const std::string platform = "El servicio solo está disponible en Windows.";
  struct Case {
    std::string arg;
    std::function<void(Roles&)> change;
    std::string err;
    Calls calls;
  } cases[] = {
      {"--service-install",
       [&](Roles& r) { r.service_install = [&]() -> int { throw ServiceError(platform); }; },
       platform + "\n",
       {}},
      {"--service-stop",
       [](Roles& r) {
         r.service_stop = []() -> int { throw std::runtime_error("Acceso denegado."); };
       },
       "Acceso denegado.\n",
       {}},
      // A host role's failure also reaches its log, which is set up before it runs.
      {"--service-run",
       [&](Roles& r) { r.service_run = [&]() -> int { throw ServiceError(platform); }; },
       platform + "\n",
       {"host-log"}},
      {"--headless",
       [](Roles& r) { r.headless = []() -> int { throw 42; }; },
       "radaduv: error desconocido.\n",
       {"host-log"}},
      {"--supervise",
       [](Roles& r) { r.init_host_logging = [] { throw std::runtime_error("sin registro"); }; },
       "sin registro\n",
       {}},
      {"--service-remove",
       [](Roles& r) { r.service_remove = nullptr; },
       "radaduv: el modo --service-remove no está disponible en esta compilación.\n",
       {}},
      {"--desktop",
       [](Roles& r) {
         // "--desktop" is not a role switch, so it reaches the desktop, and its exception is
         // reported like any role's.
         r.desktop = [](int, char**) -> int { throw std::runtime_error("sin ventana"); };
       },
       "sin ventana\n",
       {}},
  };
  for (const Case& c : cases) {
    RoleRun r = run({c.arg}, c.change);
    EXPECT_EQ(r.code, 1) << c.arg;
    EXPECT_EQ(r.err, c.err) << c.arg;
    EXPECT_EQ(r.calls, c.calls) << c.arg;
  }
}

}  // namespace
}  // namespace tavro_agent
