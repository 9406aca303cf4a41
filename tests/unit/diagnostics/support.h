// Shared pieces of the diagnostics tests: a search path holding only the named programs.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/host_info.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::testing {

/// `which` finds exactly `programs` (in /usr/bin, or C:\Tools on Windows); nothing else
/// exists.
class ProgramsOnPath : public tools::util::PathProbe {
 public:
  explicit ProgramsOnPath(std::vector<std::string> programs, bool windows = false)
      : windows_(windows), scope_(*this) {
    for (const auto& p : programs) files_.insert(dir() + p + (windows ? ".EXE" : ""));
  }
  bool exists(const std::string& p) override { return files_.count(p) > 0; }
  bool is_executable_file(const std::string& p) override { return files_.count(p) > 0; }
  std::string env(const std::string& n) override {
    if (n == "PATH") return windows_ ? "C:\\Tools" : "/usr/bin";
    if (n == "PATHEXT") return ".EXE";
    return "";
  }

 private:
  std::string dir() const { return windows_ ? "C:\\Tools\\" : "/usr/bin/"; }
  bool windows_;
  std::set<std::string> files_;
  tools::util::ScopedPathProbe scope_;
};

/// The argument list with which run_sudo_linux runs `command` for this test process.
inline std::vector<std::string> root_shell(const std::string& command) {
  if (platform::effective_user_is_root()) return {"/bin/bash", "-lc", command};
  return {"sudo", "-n", "/bin/bash", "-lc", command};
}

}  // namespace tavro_agent::testing
