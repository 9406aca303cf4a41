/*
 * Holds registry values in one map keyed by hive, folded key and folded value name. Next to each
 * data string it stores the value name as last written, so lookups ignore case while list_values
 * returns the stored spelling. A single mutex guards the map in every method here.
 */
#include "tavro_agent/platform/standin/in_memory_registry.h"

#include <cctype>

namespace tavro_agent::platform {

// Lowers each byte through unsigned char so bytes above 127 stay valid for tolower; "Run" and
// "RUN" both become "run".
std::string InMemoryRegistry::fold(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void InMemoryRegistry::set(RegistryHive hive, const std::string& key, const std::string& value,
                           const std::string& data) {
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites an existing entry, including its stored spelling: set "Foo" then "FOO" leaves
  // "FOO".
  values_[{static_cast<int>(hive), fold(key), fold(value)}] = {value, data};
}

bool InMemoryRegistry::has(RegistryHive hive, const std::string& key,
                           const std::string& value) const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.count({static_cast<int>(hive), fold(key), fold(value)}) > 0;
}

std::optional<std::string> InMemoryRegistry::read_string(RegistryHive hive, const std::string& key,
                                                         const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find({static_cast<int>(hive), fold(key), fold(value)});
  if (it == values_.end()) return std::nullopt;
  return it->second.second;
}

std::vector<std::pair<std::string, std::string>> InMemoryRegistry::list_values(
    RegistryHive hive, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  // Scans the whole map; only an exact folded key match is listed, in folded value-name order.
  for (const auto& [k, v] : values_) {
    if (std::get<0>(k) == static_cast<int>(hive) && std::get<1>(k) == fold(key)) out.push_back(v);
  }
  return out;
}

bool InMemoryRegistry::delete_value(RegistryHive hive, const std::string& key,
                                    const std::string& value, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  // An injected error wins even when the value exists, and nothing is erased.
  if (!delete_error_.empty()) {
    if (error) *error = delete_error_;
    return false;
  }
  auto it = values_.find({static_cast<int>(hive), fold(key), fold(value)});
  if (it == values_.end()) {
    if (error) *error = "El sistema no puede encontrar el archivo especificado.";
    return false;
  }
  values_.erase(it);
  return true;
}

}  // namespace tavro_agent::platform
