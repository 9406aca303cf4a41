#pragma once
// The scripted assistant: rules that turn simple Spanish requests into tool calls and
// summarise the results in Spanish. It stands in for the vendor's language model.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace radaduv::devserver {

using Json = nlohmann::ordered_json;

struct PlannedCall {
  std::string title;  // the plan task shown while it runs
  std::string tool_name;
  Json args;
  bool requires_confirm = false;
};

/// Lower case without accents, for matching.
std::string fold_spanish(const std::string& text);

/// The tool calls a request asks for, in the order the request names them.
std::vector<PlannedCall> plan_calls(const std::string& text);

/// One Spanish sentence about a call's result payload (tool ran, declined, failed).
std::string summarise(const PlannedCall& call, const Json& payload);

/// The answer to a request that names no tool.
std::string small_talk(const std::string& text);

}  // namespace radaduv::devserver
