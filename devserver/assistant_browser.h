#pragma once
// The assistant's browser requests: open a page, mark its elements, read it, click or type by
// the marks' numbers, close the browser; and the sentences about their results.

#include <optional>
#include <string>
#include <vector>

#include "assistant.h"

namespace radaduv::devserver {

/// The calls of a browser request; empty when the text asks for none.
std::vector<PlannedCall> plan_browser_calls(const std::string& text);

/// The sentence about a browser tool's successful `result`; none for the other tools.
std::optional<std::string> summarise_browser(const PlannedCall& call, const Json& result);

/// `text` cut to its first `max_chars` characters (never inside one), with "..." when cut.
std::string cut_chars(const std::string& text, size_t max_chars);

}  // namespace radaduv::devserver
