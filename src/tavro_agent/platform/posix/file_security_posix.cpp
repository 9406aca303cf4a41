#include "tavro_agent/platform/file_security.h"

namespace tavro_agent::platform {

void apply_file_access(const std::filesystem::path& path, FileAccess) {
  // Both files are owner-only here: the unattended service reads the machine-wide file as root.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
}

}  // namespace tavro_agent::platform
