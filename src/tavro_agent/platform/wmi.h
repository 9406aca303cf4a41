#pragma once
/// Windows Management Instrumentation queries behind our own interface: the native COM client
/// on Windows, one that always fails elsewhere, and a scripted stand-in
/// (standin/scripted_wmi.h) for tests.

#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::platform {

/// The query could not be run (no such namespace or class, no access, no WMI at all).
class WmiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Wmi {
 public:
  virtual ~Wmi() = default;
  /// Runs a WQL query in a namespace ("root\\cimv2"); one JSON object per instance mapping
  /// property names to values (strings, numbers, booleans, null). Throws WmiError.
  virtual std::vector<base::Json> query(const std::string& wmi_namespace,
                                        const std::string& wql) = 0;
};

/// The process's WMI client (native on Windows; elsewhere every query throws WmiError).
Wmi& system_wmi();

class ScopedWmiForTesting {
 public:
  explicit ScopedWmiForTesting(Wmi& w);
  ~ScopedWmiForTesting();
  ScopedWmiForTesting(const ScopedWmiForTesting&) = delete;
  ScopedWmiForTesting& operator=(const ScopedWmiForTesting&) = delete;

 private:
  Wmi* previous_;
};

}  // namespace tavro_agent::platform
