#pragma once
/// What the Windows, macOS and Linux diagnostics share: the event record, the JSON shapes
/// of the platforms' outputs, the cuts of command output and the word splitting of listings.
/// Pure functions, so every parser is tested with literal input on any platform.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::diag {

using base::Json;
using util::CommandResult;

inline constexpr size_t kMaxEvents = 80;
inline constexpr const char* kDefaultTarget = "8.8.8.8";

/// `days` of get_event_log_errors, clamped to 1..30.
int clamp_days(long long days);

/// An event record, members in the fixed order.
Json event_record(Json time_created, Json id, std::string level, Json provider, Json message);

/// {error, log_name, days} of a log query that failed: the error output, or the standard
/// output when that is empty.
Json log_failure(const CommandResult& r, const std::string& log_name, int days);

/// PowerShell's ConvertTo-Json output as a list: empty or non-JSON text is an empty list, a
/// single object a list of one.
Json json_list(const std::string& text);

/// Newline-delimited JSON: each non-blank line that holds a JSON object, in order, until
/// `visit` returns false. Lines that do not parse are skipped.
void for_each_json_line(const std::string& text, const std::function<bool(const Json&)>& visit);

/// A member's text when it is a string, else "" (journald writes non-text values as arrays of
/// bytes; missing members are null).
std::string text_member(const Json& record, const char* key);

/// The standard output, or the error output when the standard output is empty.
std::string out_or_err(const CommandResult& r);

/// One step of network_diagnostics: {exit_code, output} with the head of the step's text.
Json step(const CommandResult& r, size_t limit);

/// The trimmed target; empty or missing means 8.8.8.8.
std::string normalize_target(const std::optional<std::string>& target);

/// A target that a program would read as an option (it begins with "-").
bool is_option_like(const std::string& target);

/// The identifier rule of uninstall_app on Windows and macOS: not empty, and no blank, tab,
/// ";", "|", "&", "<", ">" or double quote.
bool is_plain_app_id(const std::string& app_id);

/// Appends exit_code, stdout and stderr (their last characters) to a command tool's result.
void add_command_output(Json& result, const CommandResult& r, size_t out_tail, size_t err_tail);

/// Splits at runs of whitespace into at most `max_fields` fields (the last keeps the rest of
/// the line, as Python's str.split(None, n)).
std::vector<std::string> split_fields(const std::string& line, size_t max_fields = 0);
/// The first whitespace-separated word ("" for a blank line).
std::string first_word(const std::string& line);

/// The first `n` elements of a list.
Json first_n(const Json& list, size_t n);

/// A path as UTF-8 text.
std::string path_text(const std::filesystem::path& p);

/// Entries {source, name, command} for the items of `folder` accepted by `keep`, sorted by
/// name; nothing when the folder does not exist or cannot be read.
void add_folder_entries(Json& items, const std::filesystem::path& folder,
                        const std::function<bool(const std::string& name)>& keep);

}  // namespace tavro_agent::tools::diag
