#pragma once
/// What a tool is to the rest of the agent: a row of the registry (name, confirmation flag,
/// Spanish description, runner), declared beside the tool's own unit.

#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/tool_args.h"

namespace tavro_agent::tools {

using base::Json;
using base::optional;
using base::Param;
using base::required;

struct ToolEntry {
  base::ToolRunner runner;
  bool requires_confirmation = false;
  std::string description;
};

struct ToolRow {
  std::string name;
  bool requires_confirmation = false;
  std::string description;
  base::ToolRunner runner;

  ToolEntry entry() const { return {runner, requires_confirmation, description}; }
};

/// One declarative row: the tool function is bound with its parameter names and defaults.
template <typename... A>
ToolRow tool_row(std::string name, bool requires_confirmation, std::string description,
                 Json (*fn)(A...), std::vector<Param> params) {
  base::ToolRunner runner = base::bind_tool(name, fn, std::move(params));
  return ToolRow{std::move(name), requires_confirmation, std::move(description), std::move(runner)};
}

/// A failed tool result: {"success": false, "error": text}.
inline Json failure(const std::string& error) {
  Json j = Json::object();
  j["success"] = false;
  j["error"] = error;
  return j;
}

}  // namespace tavro_agent::tools
