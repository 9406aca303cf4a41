#pragma once
/// Logging in the agent's line format:
///   2026-01-31 14:05:09,123 INFO tavro_agent.web: message
/// One file sink per process, appended to and never rotated; level INFO and above.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace tavro_agent::base {

/// Opens the process's log file (appending). Loggers made before this call start writing
/// to it too. Calling it again switches the file.
void init_logging(const std::filesystem::path& file);

/// Like `init_logging`, but a file that cannot be opened (its folder cannot be created, it
/// cannot be written) leaves the logging as it was and answers false, with the reason in
/// `error` when given. With `no_follow`, a link at the file (symbolic, or further hard links)
/// is refused rather than followed.
bool try_init_logging(const std::filesystem::path& file, bool no_follow = false,
                      std::string* error = nullptr);

/// A sink that appends lines to `file` (created when missing, never inherited by the programs
/// the agent starts) in the agent's own format, or in `pattern` (spdlog's, where %* is the
/// level's name) when one is given. Throws spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> append_file_sink(const std::filesystem::path& file,
                                                      const std::string& pattern = {});

/// The logger "tavro_agent.<component>". Before `init_logging` it writes to standard error.
std::shared_ptr<spdlog::logger> logger(const std::string& component);

/// "TypeName: text" of an exception, the form used where an error's trace is logged.
std::string describe_exception(const std::exception& e);
std::string describe_current_exception();

}  // namespace tavro_agent::base
