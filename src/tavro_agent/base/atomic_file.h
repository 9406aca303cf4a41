#pragma once
/// Replaces a file's whole content atomically: the bytes go to a temporary file in the same
/// folder, which gets its permissions and is flushed before it is renamed over the target,
/// so a crash leaves either the old or the new content, never half a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tavro_agent::base {

/// Throws std::filesystem::filesystem_error (with the system's text) on failure; the target
/// is then untouched. `permissions` applies on POSIX; nullopt keeps the process default.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::optional<std::filesystem::perms> permissions = std::nullopt);

/// As above, with `prepare` run on the finished temporary file before the rename (to set an
/// access list, say); an exception from it leaves the target untouched.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const std::function<void(const std::filesystem::path& temp)>& prepare);

/// Test seam: called between writing the temporary file and renaming it.
void set_atomic_write_hook_for_testing(void (*hook)(const std::filesystem::path& temp));

}  // namespace tavro_agent::base
