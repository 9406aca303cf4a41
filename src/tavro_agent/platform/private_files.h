#pragma once
/// Folders and files that nobody else can have prepared: a folder made fresh under a random
/// name for the user alone, and files created only when the name is free.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavro_agent::platform {

/// Creates a new folder in `parent` named `prefix` plus a random suffix, atomically: never an
/// existing folder or link. Only the user reaches it (POSIX 0700; Windows a protected access
/// list for the user, SYSTEM and Administrators). Throws std::filesystem::filesystem_error.
std::filesystem::path create_private_folder(const std::filesystem::path& parent,
                                            const std::string& prefix);

/// A file created exclusively: opening fails when anything (a file, a link) has the name.
class NewFile {
 public:
  /// POSIX mode 0600, or 0755 when `executable`. Throws std::filesystem::filesystem_error.
  explicit NewFile(const std::filesystem::path& path, bool executable = false);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  /// Throws std::filesystem::filesystem_error (a full disk, ...).
  void write(std::string_view bytes);
  /// Flushes and closes; throws on failure. Safe to call twice.
  void close();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

}  // namespace tavro_agent::platform
