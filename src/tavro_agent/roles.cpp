#include "tavro_agent/roles.h"

#include <array>
#include <exception>
#include <ostream>
#include <string>

#include "tavro_agent/base/logging.h"

namespace tavro_agent {
namespace {

struct Switch {
  std::string_view name;
  std::function<int()> Roles::*role;
  /// The logger of a role that hosts the agent (its log file is set up first); empty for a
  /// management operation, whose only reader is the one who typed it.
  const char* host_logger;
};

constexpr std::array<Switch, 7> kSwitches{{
    {"--headless", &Roles::headless, "headless"},
    {"--supervise", &Roles::supervise, "supervisor"},
    {"--service-run", &Roles::service_run, "service"},
    {"--service-install", &Roles::service_install, ""},
    {"--service-remove", &Roles::service_remove, ""},
    {"--service-start", &Roles::service_start, ""},
    {"--service-stop", &Roles::service_stop, ""},
}};

const Switch* find_switch(std::string_view arg) {
  for (const Switch& s : kSwitches) {
    if (s.name == arg) return &s;
  }
  return nullptr;
}

// The error's own text, as the user is to read it; a host role's log keeps its type as well.
int failed(std::ostream& err, const char* log_component, const std::string& text,
           const std::string& logged) {
  if (log_component && *log_component) base::logger(log_component)->error("{}", logged);
  err << text << '\n';
  err.flush();
  return 1;
}

}  // namespace

bool is_role_switch(std::string_view arg) { return find_switch(arg) != nullptr; }

int run_role(int argc, char** argv, const Roles& roles, std::ostream& err) {
  const std::string_view first = argc > 1 && argv[1] ? std::string_view(argv[1]) : "";
  const Switch* s = find_switch(first);
  const char* log_component = s ? s->host_logger : "web";
  try {
    if (!s) {
      if (!roles.desktop) {
        return failed(err, "", "radaduv: esta compilación no incluye el agente de escritorio.", "");
      }
      return roles.desktop(argc, argv);
    }
    const std::function<int()>& role = roles.*(s->role);
    if (*s->host_logger && roles.init_host_logging) roles.init_host_logging();
    if (!role) {
      const std::string text =
          "radaduv: el modo " + std::string(s->name) + " no está disponible en esta compilación.";
      return failed(err, log_component, text, text);
    }
    return role();
  } catch (const std::exception& e) {
    return failed(err, log_component, e.what(), base::describe_exception(e));
  } catch (...) {
    return failed(err, log_component, "radaduv: error desconocido.", "unknown exception");
  }
}

}  // namespace tavro_agent
