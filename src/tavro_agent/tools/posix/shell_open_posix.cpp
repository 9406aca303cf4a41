#include <stdexcept>

#include "tavro_agent/tools/gui_shell_open.h"

namespace tavro_agent::tools::gui {
namespace {

// The shell's open operation exists only on Windows; macOS goes through `open -a`.
class NoShellOpen : public ShellOpen {
 public:
  std::unique_ptr<LaunchedApp> open(const std::string&) override {
    throw std::runtime_error("plataforma no soportada");
  }
};

}  // namespace

ShellOpen& system_shell_open() {
  static NoShellOpen opener;
  return opener;
}

}  // namespace tavro_agent::tools::gui
