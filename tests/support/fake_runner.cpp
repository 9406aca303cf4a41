/*
 * A scripted CommandRunner. run records each call under the mutex and picks the first rule whose
 * matcher accepts the argv. It then invokes that rule's handler with the lock released, so a
 * handler may call calls() or add rules itself.
 */
#include "support/fake_runner.h"

#include <gtest/gtest.h>

namespace tavro_agent::testing {

void FakeCommandRunner::on(const std::string& needle, CommandResult result) {
  on(
      [needle](const std::vector<std::string>& argv) {
        for (const auto& a : argv)
          if (a.find(needle) != std::string::npos) return true;
        return false;
      },
      [result](const std::vector<std::string>&) { return result; });
}

void FakeCommandRunner::on(std::function<bool(const std::vector<std::string>&)> match,
                           Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Inserting at the front makes the newest rule win, so a test can override an earlier answer for
  // the same needle.
  rules_.insert(rules_.begin(), Rule{std::move(match), std::move(handler)});
}

CommandResult FakeCommandRunner::run(const std::vector<std::string>& argv, double timeout,
                                     const std::filesystem::path& cwd) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({argv, timeout, cwd});
    for (const auto& r : rules_) {
      if (r.match(argv)) {
        handler = r.handler;
        break;
      }
    }
    if (!handler) return default_;
  }
  // The handler was copied out under the lock, so rules added meanwhile do not disturb this call.
  return handler(argv);
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

FakeCommandRunner::Call FakeCommandRunner::only_call() const {
  auto c = calls();
  EXPECT_EQ(c.size(), 1u) << "expected exactly one command";
  // With no calls at all, a blank Call is returned after the failed expectation, so the test goes
  // on instead of reading past the end.
  return c.empty() ? Call{} : c.front();
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::calls_with(const std::string& needle) const {
  std::vector<Call> out;
  // Filters a snapshot taken under the lock; a call is listed once even when several of its
  // arguments match.
  for (const auto& c : calls()) {
    for (const auto& a : c.argv) {
      if (a.find(needle) != std::string::npos) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

}  // namespace tavro_agent::testing
