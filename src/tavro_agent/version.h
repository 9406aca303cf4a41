#pragma once

namespace tavro_agent {

/// The program's version, shown in the window title and compared with the update manifest.
inline constexpr const char* kVersion = "1.4.6";

}  // namespace tavro_agent
