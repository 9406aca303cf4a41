#pragma once
/// Stand-in for WMI: answers queries from a script of (namespace, class) -> rows or failure,
/// and records every query it was asked.

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "tavro_agent/platform/wmi.h"

namespace tavro_agent::platform {

class ScriptedWmi : public Wmi {
 public:
  /// Rows for queries in `wmi_namespace` whose FROM clause names `wmi_class` (case ignored).
  void answer(const std::string& wmi_namespace, const std::string& wmi_class,
              std::vector<base::Json> rows);
  /// Makes such queries throw WmiError with `error`.
  void fail(const std::string& wmi_namespace, const std::string& wmi_class, std::string error);

  /// (namespace, WQL) of every query, in order.
  std::vector<std::pair<std::string, std::string>> queries() const;

  /// Unscripted queries fail ("Invalid class").
  std::vector<base::Json> query(const std::string& wmi_namespace, const std::string& wql) override;

 private:
  struct Entry {
    std::vector<base::Json> rows;
    std::optional<std::string> error;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> script_;
  std::vector<std::pair<std::string, std::string>> queries_;
};

}  // namespace tavro_agent::platform
