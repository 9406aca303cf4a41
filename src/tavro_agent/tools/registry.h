#pragma once
/// The registry: the one table from tool name to tool entry. Built once per process from the
/// tool groups (each group's rows sit beside its units); read-only afterwards, safe from any
/// thread. Behind the built-in tools stand the custom tools that the model wrote.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools {

/// Name, flag and description of a tool, without its runner.
struct ToolInfo {
  std::string name;
  bool requires_confirmation = false;
  std::string description;
};

/// A group of built-in tools, in the order the catalogue lists them.
struct ToolGroup {
  std::string name;
  /// Returns the group's rows for the running platform. A desktop group may throw when the
  /// desktop cannot be used here; its message becomes the fallback's reason.
  std::function<std::vector<ToolRow>(base::Os)> load;
  /// Desktop groups: the tools that answer the fixed failure when any desktop group fails.
  bool desktop = false;
  std::vector<ToolInfo> declared;  ///< for desktop groups: every tool of the group
};

/// Where the registry finds the custom tools (filled by the custom-tools unit).
class CustomToolSource {
 public:
  virtual ~CustomToolSource() = default;
  virtual std::optional<ToolEntry> get_custom(const std::string& name) = 0;
  virtual void reload() = 0;
};

class Registry {
 public:
  /// Builds from groups for `os`. Throws std::runtime_error "Plataforma no soportada: {id}"
  /// on a platform other than Windows, macOS or Linux.
  Registry(const std::vector<ToolGroup>& groups, base::Os os);

  /// Built-in first, then the custom tools.
  std::optional<ToolEntry> get(const std::string& name) const;
  bool requires_confirmation(const std::string& name) const;
  std::string description(const std::string& name) const;
  void reload_custom_at_turn_start() const;

  /// The built-in rows in registry order.
  const std::vector<ToolRow>& rows() const { return rows_; }
  /// Empty when the desktop tools loaded; else the reason of the fallback.
  const std::string& desktop_unavailable_reason() const { return desktop_reason_; }

  void set_custom_source(std::shared_ptr<CustomToolSource> source);

 private:
  std::vector<ToolRow> rows_;
  std::string desktop_reason_;
  std::shared_ptr<CustomToolSource> custom_source() const;
  std::shared_ptr<CustomToolSource> custom_;
  std::unique_ptr<std::mutex> custom_mu_ = std::make_unique<std::mutex>();
};

/// The built-in tool groups (registry.cpp gathers them from their units).
const std::vector<ToolGroup>& builtin_groups();

/// Connects the custom tools to the process's registry (catalogue.cpp).
void install_custom_tools(Registry& registry);

/// The process's registry, built on first use; throws when the platform is not supported.
Registry& registry();

// The operations of the catalogue, on the process's registry.
std::optional<ToolEntry> get(const std::string& name);
bool requires_confirmation(const std::string& name);
std::string description(const std::string& name);
void reload_custom_at_turn_start();

/// The fixed failure of the desktop tools: "GUI/escritorio no disponible en este equipo ({reason})".
Json desktop_unavailable(const std::string& reason);

}  // namespace tavro_agent::tools
