// macOS has no UI Automation element model: the AX interfaces serve it there.
#include "tavro_agent/platform/accessibility_native.h"

namespace tavro_agent::platform {
namespace {

// Every operation of this client ends here, so callers get a UiAutomationError they already handle
// rather than a null element.
[[noreturn]] void unsupported() { throw UiAutomationError("Plataforma no soportada"); }

class AbsentUiAutomation : public UiAutomation {
 public:
  std::shared_ptr<UiElement> root() override { unsupported(); }
  std::vector<std::shared_ptr<UiElement>> top_level_windows() override { unsupported(); }
  std::shared_ptr<UiElement> foreground_element() override { unsupported(); }
  std::shared_ptr<UiElement> find_first_named(UiElement&, const std::optional<std::string>&,
                                              const std::string&) override {
    unsupported();
  }
};

}  // namespace

// Creating the client always succeeds; the failure only arrives on the first call into it, and
// session_ended keeps the base class's no-op.
std::shared_ptr<UiAutomation> make_native_ui_automation() {
  return std::make_shared<AbsentUiAutomation>();
}

}  // namespace tavro_agent::platform
