/*
 * Provides a stub registry off Windows: reads find nothing, listings are empty, and deletion fails
 * with a message.
 */
#include "tavro_agent/platform/registry.h"

namespace tavro_agent::platform {
namespace {

// No registry exists off Windows: every read finds nothing.
class NoRegistry : public Registry {
 public:
  std::optional<std::string> read_string(RegistryHive, const std::string&,
                                         const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> list_values(RegistryHive,
                                                               const std::string&) override {
    return {};
  }
  bool delete_value(RegistryHive, const std::string&, const std::string&,
                    std::string* error) override {
    // error is optional; with a null pointer, the failure is reported by the return value alone.
    if (error) *error = "registry not available on this platform";
    return false;
  }
};

}  // namespace

Registry& native_registry() {
  // One shared instance, built on first use and kept for the program's life.
  static NoRegistry r;
  return r;
}

}  // namespace tavro_agent::platform
