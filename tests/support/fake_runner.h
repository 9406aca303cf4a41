#pragma once
// A scripted command runner: records every argument list and answers canned results, so the
// command-based tools of every platform are checked line by line here.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavro_agent/tools/_util.h"

namespace tavro_agent::testing {

using tools::util::CommandResult;

class FakeCommandRunner : public tools::util::CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    double timeout;
    std::filesystem::path cwd;
  };
  using Handler = std::function<CommandResult(const std::vector<std::string>& argv)>;

  /// Answers calls whose argv contains `needle` in any element (first matching rule wins;
  /// rules added later are tried first).
  void on(const std::string& needle, CommandResult result);
  void on(std::function<bool(const std::vector<std::string>&)> match, Handler handler);
  /// Answer when no rule matches (default: (127, "", "not scripted")).
  void otherwise(CommandResult result) { default_ = std::move(result); }

  CommandResult run(const std::vector<std::string>& argv, double timeout,
                    const std::filesystem::path& cwd) override;

  std::vector<Call> calls() const;
  /// The single call made; fails the test when there was not exactly one.
  Call only_call() const;
  /// Every call whose argv contains `needle`.
  std::vector<Call> calls_with(const std::string& needle) const;

 private:
  struct Rule {
    std::function<bool(const std::vector<std::string>&)> match;
    Handler handler;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
  CommandResult default_{127, "", "not scripted"};
};

/// Installs a FakeCommandRunner for the scope.
class ScopedFakeRunner {
 public:
  ScopedFakeRunner() : scope_(fake) {}
  FakeCommandRunner fake;

 private:
  tools::util::ScopedCommandRunner scope_;
};

}  // namespace tavro_agent::testing
