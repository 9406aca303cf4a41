#pragma once
// The scripted assistant: rules that turn simple Spanish requests into tool calls and
// summarise the results in Spanish. It stands in for the vendor's language model.

#include <optional>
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
  /// Takes its element id from the previous call's marked elements: the first whose name
  /// contains this text (accents and case aside). Empty: the arguments are fixed.
  std::string element_named;
  /// How `element_named` is compared: contained in the row's "name" (screen marks), or equal
  /// to the row's "text" (page marks, whose text is a field's label), accents and case aside.
  enum class Match { kNameContains, kTextEquals } match = Match::kNameContains;
  /// Non-empty: the marked elements come from this tool's newest successful result in the
  /// conversation (an earlier turn), not from the previous step.
  std::string elements_from;
  /// What to say when no element matches, and when there is no marking at all; empty: the
  /// screen's sentence.
  std::string not_found, nothing_marked;
  /// Needs every earlier step to have succeeded (a chain: open, act, close); skipped otherwise.
  bool needs_previous = false;
  /// Runs even when an earlier step failed or was skipped, as long as the first call ran
  /// (closing what it opened).
  bool finally = false;
};

/// Lower case without accents, for matching.
std::string fold_spanish(const std::string& text);

/// A path, command or text taken from the rest of a request: trimmed, its quotes or closing
/// punctuation removed.
std::string tail_argument(const std::string& rest);

/// The tool calls a request asks for, in the order the request names them.
std::vector<PlannedCall> plan_calls(const std::string& text);

/// One Spanish sentence about a call's result payload (tool ran, declined, failed).
std::string summarise(const PlannedCall& call, const Json& payload);

/// True when the payload says the tool ran and did not report a failure of its own.
bool succeeded(const Json& payload);

/// The arguments of a call whose element comes from `previous` (a result payload); none, with
/// the sentence to say instead, when no element matches.
std::optional<Json> derive_args(const PlannedCall& call, const Json& previous, std::string* why);

/// The answer to a request that names no tool.
std::string small_talk(const std::string& text);

}  // namespace radaduv::devserver
