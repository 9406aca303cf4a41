#pragma once
/// A long-lived child process (a local driver and the browser it starts): started in a group
/// of its own, with its output appended to a file rather than to a pipe nobody drains, and
/// ended together with everything it started. POSIX: a process group of its own (Linux adds a
/// parent-death signal); Windows: a kill-on-close job object, no console window.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavro_agent::platform {

class ChildProcess {
 public:
  /// Starts argv[0] (a path, or a name looked up on the search path) with argv[1..], its
  /// standard output and error appended to `output_file`, standard input empty, no other
  /// descriptor or handle of ours inherited. An argument holding a NUL throws
  /// std::invalid_argument (kNulInCommand); other start failures throw std::system_error.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::filesystem::path& output_file);

  /// Ends the tree (end_tree with a short grace) when it is still running.
  virtual ~ChildProcess() = default;

  virtual long pid() const = 0;
  /// False once the child itself has ended (its status is collected).
  virtual bool running() = 0;
  /// Ends the child and everything it started: a polite request first, then, after `grace`,
  /// a kill. Returns once the child itself is gone. Safe to call twice.
  virtual void end_tree(std::chrono::milliseconds grace) = 0;
};

}  // namespace tavro_agent::platform
