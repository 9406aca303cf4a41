#pragma once
// A made-up file system for the search-path lookups (which, locate): only the listed
// executables exist, so the lookups of any platform can be checked here.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavro_agent/tools/_util.h"

namespace tavro_agent::testing {

class FakePathProbe : public tools::util::PathProbe {
 public:
  std::set<std::string> executables;
  std::map<std::string, std::string> environment{{"PATH", "/usr/bin"}};
  /// Folder → the names of its entries.
  std::map<std::string, std::vector<std::string>> directories;

  bool exists(const std::string& path) override { return executables.count(path) > 0; }
  bool is_executable_file(const std::string& path) override { return executables.count(path) > 0; }
  std::string env(const std::string& name) override {
    auto it = environment.find(name);
    return it == environment.end() ? "" : it->second;
  }
  std::vector<std::string> list_directory(const std::string& path) override {
    auto it = directories.find(path);
    return it == directories.end() ? std::vector<std::string>{} : it->second;
  }
};

/// Installs a FakePathProbe for the scope.
class ScopedFakePathProbe {
 public:
  ScopedFakePathProbe() : scope_(probe) {}
  FakePathProbe probe;

 private:
  tools::util::ScopedPathProbe scope_;
};

}  // namespace tavro_agent::testing
