#pragma once
/// The local memory: notes about this machine kept as small Markdown files with a JSON
/// header in MEMORY_DIR, written atomically; read, searched, listed and deleted by four tools.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

/// The folder "memory" in APP_DIR, created with its parents on first use.
std::filesystem::path MEMORY_DIR();

/// The file-name form of a note's name: trimmed, lower case, letters and digits of any
/// script, "-" and "_" kept, anything else "_", at most 80 characters, "note" when empty.
std::string note_name(const std::string& name);

/// A note file split into its JSON header (an empty object when missing or not valid) and
/// its body.
struct NoteParts {
  Json header = Json::object();
  std::string body;
};
NoteParts split_note(const std::string& text);

/// The text of a note file: "---", the header with two-space indentation and non-ASCII
/// unescaped, "---", an empty line, the trimmed content and one line break.
std::string note_file_text(const Json& header, const std::string& content);

/// The snippet of `body` around the first occurrence of the lower-cased `query`.
std::string note_snippet(const std::string& body, const std::string& lowered_query);

Json save_memory(std::string name, std::string content, std::string type,
                 std::string description);
Json recall_memory(std::optional<std::string> name, std::optional<std::string> query);
Json list_local_memories();
Json delete_memory(std::string name);

std::vector<ToolRow> memory_tool_rows(base::Os os);
ToolGroup memory_group();

}  // namespace tavro_agent::tools
