// The catalogue of built-in tools: every group, in the order the catalogue lists them. Each
// group's rows are declared beside its own units; this file only gathers them.
#include "tavro_agent/tools/registry.h"

#include "tavro_agent/tools/browser.h"
#include "tavro_agent/tools/custom.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/memory.h"
#include "tavro_agent/tools/diagnostics.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/repair_common.h"
#include "tavro_agent/tools/scripts.h"
#include "tavro_agent/tools/system.h"
#include "tavro_agent/tools/security.h"
#include "tavro_agent/tools/ui_auto.h"

namespace tavro_agent::tools {

// Built once, on the first call, by a function-local static whose initialisation C++ runs only
// once even across threads; the push order below is the order the catalogue lists the groups in,
// with the custom group first.
const std::vector<ToolGroup>& builtin_groups() {
  static const std::vector<ToolGroup> groups = [] {
    std::vector<ToolGroup> g;
    g.push_back(custom_group());
    g.push_back(memory_group());
    g.push_back(files_group());
    g.push_back(scripts::scripts_group());
    g.push_back(repair::repair_group());
    g.push_back(diagnostics_group());
    g.push_back(gui::gui_group());
    g.push_back(ui_auto::ui_auto_group());
    g.push_back(browser::browser_group());
    g.push_back(system_group());
    g.push_back(security_group());
    return g;
  }();
  return groups;
}

void install_custom_tools(Registry& registry) { registry.set_custom_source(custom_tool_source()); }

// Created on first use and never destroyed; the custom-tool source is installed before the first
// reference is handed out, so every caller sees a registry that can already answer for custom
// tools.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry(builtin_groups(), base::current_os());
    install_custom_tools(*reg);
    return reg;
  }();
  return *r;
}

// These four forward to the one registry, so whichever of them runs first builds it.
std::optional<ToolEntry> get(const std::string& name) { return registry().get(name); }
bool requires_confirmation(const std::string& name) {
  return registry().requires_confirmation(name);
}
std::string description(const std::string& name) { return registry().description(name); }
void reload_custom_at_turn_start() { registry().reload_custom_at_turn_start(); }


}  // namespace tavro_agent::tools
