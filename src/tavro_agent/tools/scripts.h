#pragma once
/// execute_script: code the model wrote, in Python, Bash, Zsh, PowerShell or Node, written to
/// a temporary file and run with an interpreter of this machine, optionally with
/// administrator rights. One implementation for every platform.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools::scripts {

using base::Json;

Json execute_script(std::string language, std::string code, int64_t timeout_seconds, bool elevate,
                    std::optional<std::string> working_directory, std::string purpose);

/// What the interpreter search reads of the machine, replaceable so that the Windows search
/// runs over made-up folders here. Environment variables come from here too.
class InterpreterFiles {
 public:
  virtual ~InterpreterFiles() = default;
  virtual bool exists(const std::string& path) = 0;
  virtual std::optional<uintmax_t> size(const std::string& path) = 0;
  /// Names of the entries of a folder; empty when it cannot be read.
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  virtual std::optional<std::string> env(const std::string& name) = 0;
};

class ScopedInterpreterFilesForTesting {
 public:
  explicit ScopedInterpreterFilesForTesting(InterpreterFiles& files);
  ~ScopedInterpreterFilesForTesting();
  ScopedInterpreterFilesForTesting(const ScopedInterpreterFilesForTesting&) = delete;
  ScopedInterpreterFilesForTesting& operator=(const ScopedInterpreterFilesForTesting&) = delete;

 private:
  InterpreterFiles* previous_;
};

/// The interpreter of a (lower-cased) language with its fixed arguments, or nothing.
std::optional<std::vector<std::string>> find_interpreter(const std::string& language);

/// The Python finder: the Windows search first on Windows, then the search path.
std::optional<std::string> find_python();

/// A real python.exe, not the store's alias: present, outside any "WindowsApps" folder, and at
/// least 1000000 bytes. Nothing is run to decide it.
bool is_real_python(const std::string& path);

/// The command line of the elevated Windows run: the interpreter, its arguments and the
/// script in the C runtime's quoting, output to `out_file`, errors to `err_file`.
std::string elevated_command_line(const std::vector<std::string>& argv, const std::string& out_file,
                                  const std::string& err_file);

/// The group "scripts": execute_shell_command of the running platform, then execute_script.
ToolGroup scripts_group();

}  // namespace tavro_agent::tools::scripts
