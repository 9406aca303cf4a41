// The repair group: one row table for the twelve tools, filled with the running platform's set.
#include "tavro_agent/tools/linux/repair.h"
#include "tavro_agent/tools/mac/repair.h"
#include "tavro_agent/tools/repair_common.h"
#include "tavro_agent/tools/win/repair.h"

namespace tavro_agent::tools::repair {

// The names, confirmation flags, descriptions and parameters of the twelve repair tools are fixed
// here, and the platform set only supplies the function behind each one. Every tool requires
// confirmation. set_pagefile_size defaults automatic to true, and clear_browser_cache defaults
// browser to "all".
std::vector<ToolRow> repair_rows(const RepairSet& s) {
  return {
      tool_row("clear_temp_files", true, "Borrar archivos temporales", s.clear_temp_files, {}),
      tool_row("restart_service", true, "Reiniciar un servicio", s.restart_service,
               {required("service_name")}),
      tool_row("set_startup_item_disabled", true, "Deshabilitar item de arranque",
               s.set_startup_item_disabled, {required("name")}),
      tool_row("run_sfc_scannow", true, "Verificar integridad del sistema", s.run_sfc_scannow, {}),
      tool_row("run_dism_restorehealth", true, "Reparar imagen del sistema",
               s.run_dism_restorehealth, {}),
      tool_row("flush_dns", true, "Limpiar cache DNS", s.flush_dns, {}),
      tool_row("disable_hibernation", true, "Desactivar hibernacion", s.disable_hibernation, {}),
      tool_row("empty_recycle_bin", true, "Vaciar papelera", s.empty_recycle_bin, {}),
      tool_row("run_disk_cleanup", true, "Limpieza profunda del sistema. Requiere elevacion.",
               s.run_disk_cleanup, {}),
      tool_row("set_pagefile_size", true,
               "Configurar el archivo de paginacion. Requiere elevacion y reinicio.",
               s.set_pagefile_size,
               {optional("automatic", true), optional("initial_mb"), optional("maximum_mb")}),
      tool_row("disable_service", true, "Deshabilitar un servicio. Requiere elevacion.",
               s.disable_service, {required("service_name")}),
      tool_row("clear_browser_cache", true, "Borrar cache de navegadores", s.clear_browser_cache,
               {optional("browser", "all")}),
  };
}

// desktop is left false and declared empty, so the Registry loads this group directly, and any
// exception it throws leaves the Registry constructor. The default branch returns no rows. Through
// the Registry, Os::Other never reaches this point, because the constructor throws before it loads
// any group.
ToolGroup repair_group() {
  return ToolGroup{"repair", [](base::Os os) -> std::vector<ToolRow> {
                     switch (os) {
                       case base::Os::Windows:
                         return win::repair_rows();
                       case base::Os::MacOS:
                         return mac::repair_rows();
                       case base::Os::Linux:
                         return linux::repair_rows();
                       default:
                         return {};
                     }
                   }};
}

}  // namespace tavro_agent::tools::repair
