#pragma once
/// Stand-in for the macOS AX interfaces: running applications and their element trees from a
/// small JSON fixture, recording presses, value settings and activations, with failures and
/// terminated applications on demand. Thread-safe.
///
/// Fixture: {"apps": [{"name", "pid", "active", "tree": element}]} where an element holds its
/// attributes as "AX..." members (text, numbers and flags, given in their textual form),
/// optionally "frame": [x, y, width, height] (which also answers AXPosition and AXSize as
/// "x=X y=Y" and "w=W h=H"), "children", and "fail_press" / "fail_set_value": true.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/platform/mac_accessibility.h"

namespace tavro_agent::platform {

class FixtureMacAccessibility : public MacAccessibility {
 public:
  /// Throws std::invalid_argument on a fixture of another shape.
  explicit FixtureMacAccessibility(const base::Json& fixture);
  ~FixtureMacAccessibility() override;

  /// The application quits: it leaves the running list and its elements answer nothing.
  void terminate(int pid);
  /// The text of an element's attribute now (AXValue after a set_value), found by AXTitle,
  /// AXDescription or AXIdentifier; none when absent. Throws std::out_of_range without one.
  std::optional<std::string> attribute_of(const std::string& key, const std::string& attribute);

  /// What was done, in order: "press KEY", "set_value KEY TEXT", "activate PID" (KEY: the
  /// element's AXIdentifier, else AXTitle, else AXDescription, else AXRole).
  std::vector<std::string> actions() const;

  std::vector<RunningApp> running_applications() override;
  std::shared_ptr<AxElement> application_element(int pid) override;
  std::optional<std::string> attribute(AxElement& e, std::string_view name) override;
  std::optional<AxFrame> frame(AxElement& e) override;
  std::vector<std::shared_ptr<AxElement>> children(AxElement& e) override;
  bool press(AxElement& e) override;
  bool set_value(AxElement& e, std::string_view text) override;
  bool activate(int pid) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavro_agent::platform
