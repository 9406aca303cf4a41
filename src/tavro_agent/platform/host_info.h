#pragma once

#include <string>

namespace tavro_agent::platform {

/// What the operating system reports about itself (uname on POSIX).
struct HostInfo {
  std::string node_name;  ///< network node name
  std::string host_name;  ///< host name
  std::string machine;    ///< hardware architecture ("x86_64", "AMD64", "arm64")
  std::string system;     ///< "Linux", "Darwin", "Windows"
  std::string release;
  std::string version;
  std::string processor;  ///< processor description, may be empty
};

HostInfo host_info();

/// True when the process runs with an effective user id of 0 (never on Windows).
bool effective_user_is_root();

/// True when `path` may be executed by this process.
bool is_executable(const std::string& path);

}  // namespace tavro_agent::platform
