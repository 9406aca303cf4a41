#pragma once
/// The accessibility element model of Windows UI Automation, which the element tools and the
/// numbered marks walk: a desktop root, top-level windows as its children, elements with a
/// name, a control type name ("ButtonControl", "EditControl", "WindowControl" ...), an
/// automation id, a class name, a bounding rectangle in screen pixels and an enabled flag.
/// Native on Windows (COM, created on first use, initialised multithreaded on each calling
/// thread) and on Linux over AT-SPI2 (the application level folded away, roles mapped to
/// control types); a stand-in built from JSON fixtures serves the tests.
///
/// Every call may throw UiAutomationError: a stale element (its window closed), a failed
/// read, or no accessibility here at all ("Accesibilidad no disponible en este escritorio
/// ({reason})", checked on each call, never at load).

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro_agent::platform {

class UiAutomationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UiRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const UiRect&) const = default;
};

class UiElement {
 public:
  virtual ~UiElement() = default;
  virtual std::string name() = 0;          ///< "" when it has none
  virtual std::string control_type() = 0;  ///< "ButtonControl" ...; "CustomControl" unmapped
  virtual std::string automation_id() = 0;
  virtual std::string class_name() = 0;
  /// In screen pixels (the input facility's coordinates); none when it cannot be read.
  virtual std::optional<UiRect> rect() = 0;
  /// True when the element does not report the property.
  virtual bool enabled() = 0;
  /// In tree order. Throws when they cannot be read.
  virtual std::vector<std::shared_ptr<UiElement>> children() = 0;
  /// None at the root.
  virtual std::shared_ptr<UiElement> parent() = 0;
  virtual bool same_as(UiElement& other) = 0;
  /// Gives the element the keyboard focus; throws when it cannot.
  virtual void set_focus() = 0;
  /// Brings the top-level window to the foreground; throws when it cannot.
  virtual void activate_window() = 0;
};

class UiAutomation {
 public:
  virtual ~UiAutomation() = default;
  virtual std::shared_ptr<UiElement> root() = 0;
  /// The root's children: every application's top-level windows.
  virtual std::vector<std::shared_ptr<UiElement>> top_level_windows() = 0;
  /// The foreground window's element (the climb to a WindowControl/PaneControl is the
  /// caller's); none when no window is in the foreground.
  virtual std::shared_ptr<UiElement> foreground_element() = 0;
  /// The first descendant of `under` (pre-order, not `under` itself) whose Name equals `name`
  /// exactly, of `control_type` when given; tested once, without waiting. None when absent.
  virtual std::shared_ptr<UiElement> find_first_named(UiElement& under,
                                                      const std::optional<std::string>& control_type,
                                                      const std::string& name) = 0;
  /// The automation session ended: undo what first use switched on (Linux turns the desktop's
  /// accessibility flag back off if it was off). Never throws.
  virtual void session_ended() {}
};

/// The process's client (created on first call; later calls return the same one).
std::shared_ptr<UiAutomation> ui_automation();

/// While alive, ui_automation() returns `instance` (tests).
class ScopedUiAutomationForTesting {
 public:
  explicit ScopedUiAutomationForTesting(std::shared_ptr<UiAutomation> instance);
  ~ScopedUiAutomationForTesting();
  ScopedUiAutomationForTesting(const ScopedUiAutomationForTesting&) = delete;
  ScopedUiAutomationForTesting& operator=(const ScopedUiAutomationForTesting&) = delete;

 private:
  std::shared_ptr<UiAutomation> previous_;
};

}  // namespace tavro_agent::platform
