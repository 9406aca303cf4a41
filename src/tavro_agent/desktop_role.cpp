/*
 * Runs the desktop role. It opens the log, prepares the process, loads the window module that sits
 * beside the executable, asks it for the start-up update prompt and then runs its window.
 * load_window_module resolves the module's version entry first and refuses a module whose version
 * string differs from the program's, and only then resolves the prompt and window entries. Every
 * module problem becomes a WindowModuleError, which run_desktop reports through fail as one line
 * in the log and on `err`, with exit status 1.
 */
#include "tavro_agent/desktop_role.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/desktop_startup.h"
#include "tavro_agent/platform/dynamic_module.h"
#include "tavro_agent/version.h"

namespace tavro_agent {
namespace {

// Looks up one exported symbol. A missing symbol becomes a WindowModuleError naming the file and
// the entry.
void* entry(platform::LoadedModule m, const std::filesystem::path& path, const char* name) {
  void* p = platform::module_symbol(m, name);
  if (!p) {
    throw WindowModuleError("El módulo de la ventana " + path.string() +
                            " no es válido: le falta la entrada " + name + ". Reinstale RadadUV.");
  }
  return p;
}

// The log may be unwritable (a full disk, a read-only home): the line still reaches `err`.
void open_log(const std::filesystem::path& file) {
  try {
    // A failure is printed on stderr, and start-up goes on without the file log.
    base::init_logging(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "radaduv: %s\n", base::describe_exception(e).c_str());
  }
}

// Writes the text both to the log and to `err`, and returns 1 so that callers can return it
// directly as the exit status.
int fail(std::ostream& err, const std::string& text) {
  base::logger("web")->error("{}", text);
  err << "radaduv: " << text << '\n';
  err.flush();
  return 1;
}

}  // namespace

// Chosen at compile time for the platform being built.
const char* window_module_file_name() {
#if defined(_WIN32)
  return "radaduv_window.dll";
#elif defined(__APPLE__)
  return "libradaduv_window.dylib";
#else
  return "libradaduv_window.so";
#endif
}

WindowModule load_window_module(const std::filesystem::path& path) {
  platform::LoadedModule m;
  try {
    // The platform's load error is wrapped so that callers only need to handle WindowModuleError.
    m = platform::load_module(path);
  } catch (const platform::ModuleLoadError& e) {
    throw WindowModuleError("No se pudo cargar el módulo de la ventana " + path.string() + ": " +
                            e.what() + ". Reinstale RadadUV.");
  }
  // A module left from another version would show that version's window over this
  // program's files.
  auto version = reinterpret_cast<WindowVersionFn>(entry(m, path, kWindowVersionEntry));
  const char* v = version();
  // A null version, or any difference from kVersion under an exact strcmp, refuses the module.
  if (!v || std::strcmp(v, kVersion) != 0) {
    throw WindowModuleError("El módulo de la ventana " + path.string() + " es de la versión " +
                            (v ? v : "(desconocida)") + " y el programa de la " + kVersion +
                            ". Reinstale RadadUV.");
  }
  WindowModule out;
  // Resolved only after the version check, so a module from another version is never called beyond
  // its version entry.
  out.run_update_prompt = reinterpret_cast<UpdatePromptFn>(entry(m, path, kUpdatePromptEntry));
  out.run_window = reinterpret_cast<RunWindowFn>(entry(m, path, kRunWindowEntry));
  return out;
}

int run_desktop(int argc, char** argv, const DesktopPaths& paths, std::ostream& err) {
  // Opened first, so that a failure to load the module is still recorded in the log.
  open_log(paths.log_file);
  // Runs before the module is loaded and before any window exists.
  platform::prepare_desktop_process(base::current_os(), platform::native_desktop_startup_calls());
  WindowModule module;
  try {
    module = load_window_module(paths.module);
  } catch (const WindowModuleError& e) {
    return fail(err, e.what());
  }
  if (module.run_update_prompt(argc, argv) != 0) {
    // The external updater waits for this process to end: nothing else runs, not even the
    // exit hooks, but every line already logged reaches its file.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // Flushes every C output stream, because _Exit skips the normal flush at exit.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // The window's return value becomes the process's exit status.
  return module.run_window(argc, argv);
}

// The log is opened only so that this one refusal line reaches it.
int run_desktop_unavailable(const DesktopPaths& paths, std::ostream& err) {
  open_log(paths.log_file);
  return fail(err,
              "Esta compilación no incluye la ventana del agente; use uno de sus modos sin "
              "ventana (--headless, --supervise).");
}

}  // namespace tavro_agent
