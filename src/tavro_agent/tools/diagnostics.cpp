// The diagnostics group: the same six rows on every platform, bound to that platform's set.
#include "tavro_agent/tools/diagnostics.h"

#include "tavro_agent/tools/linux/diagnostics.h"
#include "tavro_agent/tools/mac/diagnostics.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools {

namespace {

struct DiagnosticsSet {
  Json (*list_startup_items)();
  Json (*get_event_log_errors)(int, std::string);
  Json (*network_diagnostics)(std::optional<std::string>);
  Json (*check_windows_updates)();
  Json (*uninstall_app)(std::string);
  Json (*install_diagnostic_tools)(bool);
};

std::vector<ToolRow> rows_of(const DiagnosticsSet& s) {
  return {
      tool_row("list_startup_items", false, "Programas de arranque", s.list_startup_items, {}),
      tool_row("get_event_log_errors", false, "Errores del log del sistema",
               s.get_event_log_errors, {optional("days", 3), optional("log_name", "System")}),
      tool_row("network_diagnostics", false, "Diagnostico de red", s.network_diagnostics,
               {optional("target", "8.8.8.8")}),
      tool_row("check_windows_updates", false, "Estado de actualizaciones del sistema",
               s.check_windows_updates, {}),
      tool_row("uninstall_app", true, "Desinstalar aplicacion", s.uninstall_app,
               {required("app_id")}),
      tool_row("install_diagnostic_tools", true,
               "Instalar herramientas auxiliares (smartctl, etc.)", s.install_diagnostic_tools,
               {optional("include_clamav", false)}),
  };
}

}  // namespace

std::vector<ToolRow> diagnostics_rows(base::Os os) {
  switch (os) {
    case base::Os::Windows:
      return rows_of({win::list_startup_items, win::get_event_log_errors,
                      win::network_diagnostics, win::check_windows_updates, win::uninstall_app,
                      win::install_diagnostic_tools});
    case base::Os::MacOS:
      return rows_of({mac::list_startup_items, mac::get_event_log_errors,
                      mac::network_diagnostics, mac::check_windows_updates, mac::uninstall_app,
                      mac::install_diagnostic_tools});
    case base::Os::Linux:
      return rows_of({linux::list_startup_items, linux::get_event_log_errors,
                      linux::network_diagnostics, linux::check_windows_updates,
                      linux::uninstall_app, linux::install_diagnostic_tools});
    case base::Os::Other:
      break;
  }
  return {};
}

ToolGroup diagnostics_group() { return ToolGroup{"diagnostics", diagnostics_rows}; }

}  // namespace tavro_agent::tools
