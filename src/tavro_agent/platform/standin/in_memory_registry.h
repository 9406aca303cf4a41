#pragma once
/// Stand-in for the Windows registry: keys and string values held in memory.

#include <map>
#include <mutex>
#include <tuple>

#include "tavro_agent/platform/registry.h"

namespace tavro_agent::platform {

class InMemoryRegistry : public Registry {
 public:
  void set(RegistryHive hive, const std::string& key, const std::string& value,
           const std::string& data);
  bool has(RegistryHive hive, const std::string& key, const std::string& value) const;
  /// Makes delete_value fail with this text (access denied, say).
  void fail_deletes_with(std::string error) { delete_error_ = std::move(error); }

  std::optional<std::string> read_string(RegistryHive hive, const std::string& key,
                                         const std::string& value) override;
  std::vector<std::pair<std::string, std::string>> list_values(RegistryHive hive,
                                                               const std::string& key) override;
  bool delete_value(RegistryHive hive, const std::string& key, const std::string& value,
                    std::string* error) override;

 private:
  static std::string fold(const std::string& s);  // keys and value names ignore case
  mutable std::mutex mu_;
  std::map<std::tuple<int, std::string, std::string>, std::pair<std::string, std::string>> values_;
  std::string delete_error_;
};

}  // namespace tavro_agent::platform
