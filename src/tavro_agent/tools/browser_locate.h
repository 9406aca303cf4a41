#pragma once
/// Finding Chrome and a ChromeDriver of the same major version on this machine. Nothing is
/// downloaded: an executable the agent has not been given is never run. The lookups go
/// through the command utilities' path probe and runner and the registry interface, so every
/// platform's rules are checked here.

#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/platform_flags.h"

namespace tavro_agent::tools::browser {

struct BrowserInstall {
  std::string chrome;          ///< the browser's executable
  std::string chrome_version;  ///< e.g. "156.0.8078.149"
  std::string driver;          ///< chromedriver's executable
  std::string driver_version;
};

/// "156.0.8078.149" out of a --version line ("Chromium 156.0.8078.149 built on Debian ...",
/// "ChromeDriver 156.0.8078.149 (refs/...)", "Google Chrome 120.0.6099.109"); nothing when the
/// text holds no dotted version.
std::optional<std::string> parse_version(const std::string& output);
/// The number before the first dot; nothing when there is none.
std::optional<int> major_version(const std::string& version);

/// The browser on `os`, recording every place looked at in `searched`.
std::optional<std::string> find_chrome(base::Os os, std::vector<std::string>& searched);
/// chromedriver on `os`: the bundled one, then the search path (and, on macOS, the Homebrew
/// folders a desktop app's path lacks).
std::optional<std::string> find_driver(base::Os os, std::vector<std::string>& searched);

/// Both executables with their versions, their major versions equal. Throws
/// std::runtime_error with a Spanish text naming the places searched, or both versions.
BrowserInstall locate_browser(base::Os os);

}  // namespace tavro_agent::tools::browser
