#pragma once

#include <filesystem>

namespace tavro_agent::platform {

/// Full path of the running executable.
std::filesystem::path executable_path();

/// The user's home directory.
std::filesystem::path home_directory();

}  // namespace tavro_agent::platform
