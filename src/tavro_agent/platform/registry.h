#pragma once
/// The Windows registry, behind our own interface: the native one on Windows, an empty one
/// elsewhere, and an in-memory stand-in (standin/in_memory_registry.h) for tests.

#include <optional>
#include <string>
#include <vector>

namespace tavro_agent::platform {

enum class RegistryHive { LocalMachine, CurrentUser };

class Registry {
 public:
  virtual ~Registry() = default;
  /// A string value (REG_SZ / REG_EXPAND_SZ); nothing on any failure.
  virtual std::optional<std::string> read_string(RegistryHive hive, const std::string& key,
                                                 const std::string& value) = 0;
  /// Names and string data of a key's values; empty on any failure.
  virtual std::vector<std::pair<std::string, std::string>> list_values(
      RegistryHive hive, const std::string& key) = 0;
  /// Deletes a value; false (with `error` set) when it cannot.
  virtual bool delete_value(RegistryHive hive, const std::string& key, const std::string& value,
                            std::string* error) = 0;
};

/// The process's registry (native on Windows; on other systems one that holds nothing).
Registry& system_registry();

class ScopedRegistryForTesting {
 public:
  explicit ScopedRegistryForTesting(Registry& r);
  ~ScopedRegistryForTesting();
  ScopedRegistryForTesting(const ScopedRegistryForTesting&) = delete;
  ScopedRegistryForTesting& operator=(const ScopedRegistryForTesting&) = delete;

 private:
  Registry* previous_;
};

}  // namespace tavro_agent::platform
