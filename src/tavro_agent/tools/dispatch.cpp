#include "tavro_agent/tools/dispatch.h"

#include "tavro_agent/base/worker_pool.h"
#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools {

std::optional<ToolEntry> find_tool(Registry* registry, const std::string& name) {
  return registry ? registry->get(name) : get(name);
}

std::shared_ptr<base::OneShot<RunOutcome>> start_runner(base::WorkerPool& pool,
                                                        base::ToolRunner runner, Json args,
                                                        std::function<void()> finished) {
  auto box = std::make_shared<base::OneShot<RunOutcome>>();
  pool.post([runner = std::move(runner), args = std::move(args), box,
             finished = std::move(finished)] {
    RunOutcome out;
    try {
      out.result = runner(args);
    } catch (const std::exception& e) {
      out.raised = true;
      out.error = e.what();
    } catch (...) {
      out.raised = true;
      out.error = "unknown error";
    }
    box->set(std::move(out));
    if (finished) finished();
  });
  return box;
}

}  // namespace tavro_agent::tools
