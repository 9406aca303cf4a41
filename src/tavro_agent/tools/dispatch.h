#pragma once
/// The steps that every dispatched tool call shares, whoever dispatched it (the chat's turn,
/// an operator through the presence channel): the registry lookup, the runner's hop to a
/// worker thread and the capture of what it raised.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::base {
class WorkerPool;
}

namespace tavro_agent::tools {

class Registry;

/// What a runner left behind on its worker thread.
struct RunOutcome {
  bool raised = false;
  Json result;        ///< the runner's return value, when it did not raise
  std::string error;  ///< the text of what it raised
};

/// The tool in `registry` (null: the process's registry), custom tools included.
std::optional<ToolEntry> find_tool(Registry* registry, const std::string& name);

/// Runs `runner(args)` on `pool` and returns the one-shot its outcome lands in. The runner
/// keeps its own copies: a caller that gives up leaves it running to its end. `finished`, when
/// given, runs on the worker after the outcome is set (owners count their runners with it).
std::shared_ptr<base::OneShot<RunOutcome>> start_runner(base::WorkerPool& pool,
                                                        base::ToolRunner runner, Json args,
                                                        std::function<void()> finished = {});

}  // namespace tavro_agent::tools
