#include "tavro_agent/platform/wmi.h"

namespace tavro_agent::platform {
namespace {

// WMI exists only on Windows: every query fails as an unreachable service would.
class NoWmi : public Wmi {
 public:
  std::vector<base::Json> query(const std::string&, const std::string&) override {
    throw WmiError("WMI not available on this platform");
  }
};

}  // namespace

Wmi& native_wmi() {
  static NoWmi w;
  return w;
}

}  // namespace tavro_agent::platform
