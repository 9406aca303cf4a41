#pragma once
/// The macOS accessibility (AX) interfaces the element tools and the marks use, behind a plain
/// header: the workspace's running applications, an application's AX element, attributes as
/// text, children, the press action, value setting and activation. Objective-C++ in mac/; a
/// stand-in built from JSON fixtures serves the tests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_agent::platform {

/// An AX element (AXUIElementRef on macOS), kept alive by its owner.
class AxElement {
 public:
  virtual ~AxElement() = default;
};

struct RunningApp {
  std::string name;  ///< localized name, "" when it has none
  int pid = 0;
  bool active = false;
};

struct AxFrame {
  double x = 0;  ///< AXPosition, points
  double y = 0;
  double width = 0;  ///< AXSize
  double height = 0;
};

class MacAccessibility {
 public:
  virtual ~MacAccessibility() = default;
  /// The workspace's running applications in its order.
  virtual std::vector<RunningApp> running_applications() = 0;
  virtual std::shared_ptr<AxElement> application_element(int pid) = 0;
  /// The attribute's value as text (a string as it is, a number or flag in its textual form,
  /// AXPosition/AXSize in the value's own description); none when the call returns an error
  /// or the attribute is absent.
  virtual std::optional<std::string> attribute(AxElement& e, std::string_view name) = 0;
  /// AXPosition and AXSize together; none unless both are present.
  virtual std::optional<AxFrame> frame(AxElement& e) = 0;
  /// AXChildren; empty when absent.
  virtual std::vector<std::shared_ptr<AxElement>> children(AxElement& e) = 0;
  /// AXPress; true when the call returned no error.
  virtual bool press(AxElement& e) = 0;
  /// Sets AXValue; true when the call returned no error.
  virtual bool set_value(AxElement& e, std::string_view text) = 0;
  /// Activates the application ignoring other apps; true when it was.
  virtual bool activate(int pid) = 0;
};

/// The process's instance (created on first call).
std::shared_ptr<MacAccessibility> mac_accessibility();

class ScopedMacAccessibilityForTesting {
 public:
  explicit ScopedMacAccessibilityForTesting(std::shared_ptr<MacAccessibility> instance);
  ~ScopedMacAccessibilityForTesting();
  ScopedMacAccessibilityForTesting(const ScopedMacAccessibilityForTesting&) = delete;
  ScopedMacAccessibilityForTesting& operator=(const ScopedMacAccessibilityForTesting&) = delete;

 private:
  std::shared_ptr<MacAccessibility> previous_;
};

}  // namespace tavro_agent::platform
