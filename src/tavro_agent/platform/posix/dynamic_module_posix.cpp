#include <dlfcn.h>

#include <string>

#include "tavro_agent/platform/dynamic_module.h"

namespace tavro_agent::platform {

LoadedModule load_module(const std::filesystem::path& path) {
  // Local: the module's own copies of the agent's code stay apart from the program's.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    std::string reason = e ? e : "dlopen failed";
    // dlerror names the file first; the caller names it already.
    const std::string prefix = path.string() + ": ";
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    throw ModuleLoadError(reason);
  }
  return LoadedModule{h};
}

void* module_symbol(LoadedModule module, const char* name) {
  if (!module.handle) return nullptr;
  return ::dlsym(module.handle, name);
}

}  // namespace tavro_agent::platform
