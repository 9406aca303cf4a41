#pragma once
/// Stand-in for the element model: a desktop built from a small JSON fixture, recording what
/// was done to it, with failures and closed windows on demand, and a cost per read on a
/// manual clock (so time budgets can be reached without waiting). Thread-safe.
///
/// Fixture: {"windows": [element...], "foreground": "name of an element"} where an element
/// is {"name", "type" (control type, default "CustomControl"), "automation_id", "class_name",
/// "rect": [left, top, right, bottom] or null, "enabled" (default true), "children": [...]}
/// and may carry "fail_children", "fail_focus" or "fail_activate": true. The desktop root is
/// a "PaneControl" named "Escritorio".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/platform/ui_automation.h"

namespace tavro_agent::platform {

class FixtureUiAutomation : public UiAutomation {
 public:
  /// Throws std::invalid_argument on a fixture of another shape.
  explicit FixtureUiAutomation(const base::Json& fixture);
  ~FixtureUiAutomation() override;

  /// The first element in pre-order (root included) whose name or automation id is `key`;
  /// throws std::out_of_range when there is none.
  std::shared_ptr<UiElement> element(const std::string& key);
  /// The foreground element (by name or automation id); none when empty.
  void set_foreground(const std::string& key);
  /// Takes the top-level window `key` off the desktop: every element of it goes stale and
  /// each later call on one throws UiAutomationError.
  void close_window(const std::string& key);
  /// Changes an element's rectangle (the window moved).
  void set_rect(const std::string& key, std::optional<UiRect> rect);
  /// While set, every call throws UiAutomationError(message) (no accessibility here).
  void set_unavailable(std::optional<std::string> message);
  /// Each property or children read advances `clock` by `cost` (null: reads are free).
  void set_read_cost(base::ManualClock* clock, std::chrono::milliseconds cost);

  /// What was done, in order: "focus KEY", "activate KEY", "find_first TYPE|* 'NAME' under
  /// KEY" (KEY: the element's name, else its automation id).
  std::vector<std::string> actions() const;
  /// Property and children reads so far.
  long reads() const;
  int session_ended_calls() const;

  std::shared_ptr<UiElement> root() override;
  std::vector<std::shared_ptr<UiElement>> top_level_windows() override;
  std::shared_ptr<UiElement> foreground_element() override;
  std::shared_ptr<UiElement> find_first_named(UiElement& under,
                                              const std::optional<std::string>& control_type,
                                              const std::string& name) override;
  void session_ended() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavro_agent::platform
