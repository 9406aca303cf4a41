#pragma once
// radaduv-tool --batch as a child process: the browser tests send tool calls as input lines
// and read the printed results, as a user of the tool program would.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/line_reader.h"
#include "tavro_agent/base/json.h"

namespace tavro_agent::testing {

class BatchTool {
 public:
  /// Starts the tool program of this build with --batch, HOME (and the agent's folders) under
  /// `home`, plus `env` (for example DISPLAY for a visible browser).
  explicit BatchTool(const std::filesystem::path& home,
                     std::vector<std::pair<std::string, std::string>> env = {});
  /// Closes the input and waits for the exit (kills after a while).
  ~BatchTool();
  BatchTool(const BatchTool&) = delete;
  BatchTool& operator=(const BatchTool&) = delete;

  /// Sends one call and waits for its line: the "result", or {"error": text} for a raised one.
  base::Json call(const std::string& tool, const base::Json& args = base::Json::object(),
                  std::chrono::seconds limit = std::chrono::seconds(90));
  /// Sends a call and returns its line number; `wait` false lets the next line start at once.
  int send(const std::string& tool, const base::Json& args, bool wait = true);
  /// The next printed line, whole ({"line", "ms", "result"|"error"}); nothing in time.
  std::optional<base::Json> next_line(std::chrono::seconds limit = std::chrono::seconds(90));
  /// Closes the input and waits for the exit code (nothing when it did not end in time).
  std::optional<int> finish(std::chrono::seconds limit = std::chrono::seconds(30));
  long pid() const { return pid_; }
  /// What the program wrote to its standard error so far (its log lines).
  std::string log_text() const;

 private:
  long pid_ = -1;
  bool reaped_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int next_line_no_ = 1;
  LineReader reader_;
  std::deque<base::Json> kept_;  ///< lines of other calls read while waiting for one
  std::filesystem::path log_file_;
};

}  // namespace tavro_agent::testing
