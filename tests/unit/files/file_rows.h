#pragma once
// Runs a file tool through its row, the way the registry calls it (binding and all).

#include <stdexcept>
#include <string>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/files.h"

namespace tavro_agent::tools {

inline Json run_file_tool(const std::string& tool, const Json& args) {
  for (auto& row : file_tool_rows(base::current_os())) {
    if (row.name == tool) return row.runner(args);
  }
  throw std::runtime_error("no such tool " + tool);
}

}  // namespace tavro_agent::tools
