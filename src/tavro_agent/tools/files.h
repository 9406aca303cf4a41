#pragma once
/// The file tools: read, search, write and edit files in a structured way. Every path
/// argument is resolved (tilde, working directory, "." and "..", links) and the resolved
/// path is what results and messages show. Expected failures are results. Names that are
/// not UTF-8 are shown in a reversible private-use form that every path argument accepts.
/// A path that cannot be resolved safely (a NUL character, a relative path once the working
/// directory is gone) throws files_detail::PathError; the rows return it as the failure.

#include <cstdint>
#include <string>
#include <vector>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

Json read_file(std::string path, int64_t offset, int64_t max_lines);
Json path_info(std::string path);
Json list_directory(std::string path, bool show_hidden);
Json get_current_directory();
Json find_files(std::string pattern, std::string path, int64_t max_results);
Json search_in_files(std::string pattern, std::string path, std::string glob, bool ignore_case,
                     int64_t max_results);
Json write_file(std::string path, std::string content, bool overwrite);
Json edit_file(std::string path, std::string old_string, std::string new_string,
               bool replace_all);
Json append_to_file(std::string path, std::string content);
Json make_directory(std::string path);
Json move_path(std::string src, std::string dst);
Json copy_path(std::string src, std::string dst);
Json delete_path(std::string path, bool recursive);

/// The group's rows, in the catalogue's order.
std::vector<ToolRow> file_tool_rows(base::Os os);
ToolGroup files_group();

}  // namespace tavro_agent::tools
