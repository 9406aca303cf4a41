/*
 * Keeps a process-wide stack of exit hooks under g_mu and runs them newest first, either on
 * request or from an atexit handler registered once with the first hook.
 */
#include "tavro_agent/base/exit_hooks.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "tavro_agent/base/logging.h"

namespace tavro_agent::base {
namespace {

std::mutex g_mu;
std::vector<std::function<void()>>& hooks() {
  // Never destroyed: the atexit run may come after static destructors have begun.
  static auto* h = new std::vector<std::function<void()>>();
  return *h;
}

}  // namespace

void add_exit_hook(std::function<void()> hook) {
  static std::once_flag registered;
  {
    std::lock_guard lock(g_mu);
    hooks().push_back(std::move(hook));
  }
  // call_once keeps the atexit registration to one, however many hooks are added.
  std::call_once(registered, [] { std::atexit([] { run_exit_hooks(); }); });
}

void run_exit_hooks() {
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(g_mu);
      if (hooks().empty()) return;
      // Each hook leaves the stack before it runs with the lock released, so a hook may add hooks
      // and a later run never repeats it.
      hook = std::move(hooks().back());
      hooks().pop_back();
    }
    try {
      hook();
    } catch (const std::exception& e) {
      // A failing hook is logged and the remaining hooks still run.
      logger("exit")->warn("exit hook failed: {}", describe_exception(e));
    } catch (...) {
      logger("exit")->warn("exit hook failed: {}", describe_current_exception());
    }
  }
}

}  // namespace tavro_agent::base
