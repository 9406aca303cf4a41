/*
 * Checks that exit hooks run newest first, continue past a throwing hook, and run only once, so a
 * second run_exit_hooks adds nothing.
 */
#include "tavro_agent/base/exit_hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tavro_agent::base {
namespace {

TEST(ExitHooks, RunOnceNewestFirstPastAFailingHook) {
  std::string order;
  add_exit_hook([&] { order += "a"; });
  add_exit_hook([&] { throw std::runtime_error("falla"); });
  add_exit_hook([&] { order += "c"; });
  run_exit_hooks();
  EXPECT_EQ(order, "ca");
  run_exit_hooks();
  EXPECT_EQ(order, "ca");
}

}  // namespace
}  // namespace tavro_agent::base
