// Outside macOS the AX interfaces do not exist: every call says so.
#include "tavro_agent/platform/accessibility_native.h"

namespace tavro_agent::platform {
namespace {

// The noreturn lets each override below compile without a return statement. Every call throws
// UiAutomationError with a fixed message.
[[noreturn]] void unsupported() { throw UiAutomationError("Plataforma no soportada"); }

class AbsentMacAccessibility : public MacAccessibility {
 public:
  std::vector<RunningApp> running_applications() override { unsupported(); }
  std::shared_ptr<AxElement> application_element(int) override { unsupported(); }
  std::optional<std::string> attribute(AxElement&, std::string_view) override { unsupported(); }
  std::optional<AxFrame> frame(AxElement&) override { unsupported(); }
  std::vector<std::shared_ptr<AxElement>> children(AxElement&) override { unsupported(); }
  bool press(AxElement&) override { unsupported(); }
  bool set_value(AxElement&, std::string_view) override { unsupported(); }
  bool activate(int) override { unsupported(); }
};

}  // namespace

// mac_accessibility() therefore succeeds on these systems; only each call made on the returned
// object fails.
std::shared_ptr<MacAccessibility> make_native_mac_accessibility() {
  return std::make_shared<AbsentMacAccessibility>();
}

}  // namespace tavro_agent::platform
