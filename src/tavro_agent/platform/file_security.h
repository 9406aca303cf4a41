#pragma once
/// Access rules for files that hold tokens.

#include <filesystem>

namespace tavro_agent::platform {

enum class FileAccess {
  OwnerOnly,    ///< only the owning user (Windows: an access list of that user; POSIX 0600)
  MachineWide,  ///< owner, administrators and the service account (LocalSystem); POSIX 0600
};

/// Applies the rule to `path` (called on the temporary file before it replaces the target).
/// Throws std::filesystem::filesystem_error on failure.
void apply_file_access(const std::filesystem::path& path, FileAccess access);

}  // namespace tavro_agent::platform
