#pragma once
/// The confirmation policy: whether the user must approve one tool call.

#include <set>
#include <string>

namespace tavro_agent {

/// Tools that still ask in auto mode.
const std::set<std::string>& DESTRUCTIVE();

/// base_requires false: never ask; auto mode off: ask; auto mode on: ask only for DESTRUCTIVE.
bool requires_confirmation_in_mode(const std::string& tool_name, bool auto_mode,
                                   bool base_requires);

}  // namespace tavro_agent
