#pragma once
// What every target shares: a check that stops the run, and the ways inputs are cut up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/text.h"

namespace fuzz {

using tavro_agent::base::Json;

// A broken promise: the fuzzer records the input that got here.
#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

inline std::string bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at NUL bytes into at most `n` pieces (the last keeps the rest).
inline std::vector<std::string> pieces(const std::string& in, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t nul = in.find('\0', start);
    if (nul == std::string::npos) break;
    out.push_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  out.push_back(in.substr(start));
  while (out.size() < n) out.emplace_back();
  return out;
}

// Every string and key of a value is well-formed UTF-8, so it can reach the page or a peer.
inline bool all_text_valid(const Json& v) {
  if (v.is_string()) return tavro_agent::base::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!tavro_agent::base::is_valid_utf8(it.key()) || !all_text_valid(it.value())) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (!all_text_valid(e)) return false;
  }
  return true;
}

// An object's member names, in order.
inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace fuzz
