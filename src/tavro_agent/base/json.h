#pragma once
/// JSON values that keep member order, and a writer that produces the exact text the
/// agent's files and peers expect (the layout of Python's json.dumps).

#include <string>

#include <nlohmann/json.hpp>

namespace tavro_agent::base {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;               ///< -1: one line; otherwise spaces per level
  bool ensure_ascii = true;      ///< non-ASCII as \uXXXX (surrogate pairs above the BMP)
  std::string item_separator;    ///< default ", " on one line, "," when indented
  std::string key_separator = ": ";
};

/// Serialises like Python's json.dumps with the given options. Invalid UTF-8 inside
/// strings is written as U+FFFD instead of failing.
std::string dumps(const Json& value, const DumpOptions& options = {});

/// Parses text; returns a discarded value (is_discarded()) instead of throwing, and for a
/// document nested more than 1000 levels deep.
Json parse_or_discarded(const std::string& text);

/// Python's truth value of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace tavro_agent::base
