#pragma once
/// Custom tools: Python files that the model writes into CUSTOM_DIR, loaded into an embedded
/// interpreter and called by name when no built-in tool has it. The interpreter starts once,
/// in isolated mode, and holds its lock only while Python runs; the loaded table changes
/// under one lock, so reload, lookup and delete are atomic with respect to each other.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

/// The folder "custom_tools" in APP_DIR, created with its parents on first use.
std::filesystem::path CUSTOM_DIR();

/// The key of a custom tool: ASCII letters, digits and "_" (other runs become one "_"),
/// "_" stripped at the ends, lower case, 48 characters at most, "tool" when empty.
std::string custom_slug(const std::string& name);

/// "a=None, b=None" for the schema's properties, "**kwargs" without any.
std::string custom_signature(const Json& parameters);

/// The text of a tool's file for its metadata and the body of `run`.
std::string custom_tool_file(const Json& meta, const std::string& code);

/// Python's repr() of a text: how the metadata sits in the file as a string literal.
std::string python_repr(const std::string& text);

/// What a lookup answers for a loaded tool.
struct CustomTool {
  base::ToolRunner runner;
  bool requires_confirm = false;
  std::string description;
  Json meta;
};

/// The loaded table of this process.
class CustomTools {
 public:
  static CustomTools& instance();

  /// Loads new and changed files: {loaded_count, total_active, errors: [{file, error}]}.
  Json reload();
  std::optional<CustomTool> get_custom(const std::string& name);
  /// The `tools` array of list_custom_tools, in table order.
  Json list_loaded();
  bool is_loaded(const std::string& slug);
  /// Deletes the key's file and forgets the key; false when the file does not exist.
  bool remove_tool(const std::string& slug);

  struct Impl;

 private:
  CustomTools();
  Impl* impl_;  // lives for the whole process: it holds interpreter objects
};

/// Whether this process has started the embedded interpreter: only a regular ".py" file in
/// the folder (or a loaded tool) starts it.
bool custom_interpreter_started();

/// How long a file's top-level code may run when it is loaded (10 s).
void set_custom_load_limit_for_testing(std::chrono::milliseconds limit);

Json create_custom_tool(std::string name, std::string description, std::string code,
                        std::optional<Json> parameters, bool requires_confirm);
Json list_custom_tools();
Json delete_custom_tool(std::string name);

/// The registry's view of the custom tools.
std::shared_ptr<CustomToolSource> custom_tool_source();

std::vector<ToolRow> custom_tool_rows(base::Os os);
ToolGroup custom_group();

}  // namespace tavro_agent::tools
