#pragma once
/// radaduv-tool --batch: one tool call per input line, so that state kept between calls (the
/// automation session, the browser) spans a whole run.
///   {"tool": NAME, "args": {...}}                  runs it, then reads the next line
///   {"tool": NAME, "args": {...}, "wait": false}   starts it and reads the next line at once
/// Each finished call prints one line {"line": N, "ms": M, "result": ...} or the same with
/// "error"; N counts input lines from 1 and M is the time since the run began. Blank lines are
/// skipped. At the end of input every call is awaited.

#include <iosfwd>

#include "tavro_agent/tools/registry.h"

namespace tavro_agent::tools_cli {

/// Returns the exit code (0: every line was read; a failed call is reported on its line).
int run_batch(tools::Registry& registry, std::istream& in, std::ostream& out);

}  // namespace tavro_agent::tools_cli
