#pragma once
/// Libraries loaded at run time by their path, for good: a loaded module is never unloaded,
/// since code of it (its threads, its exit handlers) may run until the process ends.

#include <filesystem>
#include <stdexcept>

namespace tavro_agent::platform {

/// A module could not be loaded; what() is the system's reason (without the path).
class ModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An opaque handle of a loaded module.
struct LoadedModule {
  void* handle = nullptr;
};

/// Loads the library at `path`; throws ModuleLoadError. Its own dependencies are looked up
/// beside it first on Windows (and where its run path says elsewhere), and no error box is
/// shown for one that is missing.
LoadedModule load_module(const std::filesystem::path& path);

/// The address of the exported symbol `name`, or null when the module has none.
void* module_symbol(LoadedModule module, const char* name);

}  // namespace tavro_agent::platform
