// The contract tests' platform on Linux and macOS.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "contract/contract_platform.h"
#ifdef X_PROBE
#include "support/xvfb.h"
#endif
#include "tavro_agent/platform/standin/in_memory_registry.h"

namespace tavro_agent::contract {

// Neither exists here: tests take these to expect the refusals instead, such as the child's mutex
// mode returning 2.
const bool kHasNamedMutexes = false;
const bool kHasKeySender = false;

std::filesystem::path helper_program(const std::string& name) {
  return std::filesystem::path(CONTRACT_BIN_DIR) / name;
}

// Signal 0 only checks that the pid exists and may be signalled, which a zombie still passes, so
// its state is read from /proc; where that file cannot be read the process counts as alive.
bool process_alive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie has ended; only its status is left.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name in parentheses may itself hold ')', so the last one is searched; the state
  // letter sits two characters after it: "12 (a) b) Z 1" gives 'Z', ended. A line that stops there
  // counts as alive.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Mode bits in the shape of the Windows list: one entry per class with any bit set, ":partial"
// unless both read and write are set. Mode 0640 gives {"owner", "group:partial"}, 0600 gives
// {"owner"}, an unreadable path gives {}.
std::vector<std::string> access_entries(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<std::string> out;
  auto add = [&](const char* who, mode_t bits, mode_t rw) {
    if (!(st.st_mode & bits)) return;
    out.push_back(std::string(who) + ((st.st_mode & rw) == rw ? "" : ":partial"));
  };
  add("owner", S_IRWXU, S_IRUSR | S_IWUSR);
  add("group", S_IRWXG, S_IRGRP | S_IWGRP);
  add("others", S_IRWXO, S_IROTH | S_IWOTH);
  return out;
}

bool keeps_access_lists() { return true; }

// U+FFFD, the replacement character, in UTF-8.
std::string decoded_byte_ff() { return "\xEF\xBF\xBD"; }

// A file made machine-wide reads back as owner-only here.
std::vector<std::string> machine_wide_entries() { return {"owner"}; }

namespace {
// The seed runs once, on the first call, before any caller gets r; put_string writes into this
// same store.
platform::InMemoryRegistry& memory_registry() {
  static platform::InMemoryRegistry r;
  static const bool seeded = [] {
    r.set(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
          "4f1c2a9e-7b3d-4e21-9a5c-0d8e6f1b2c3a");
    return true;
  }();
  (void)seeded;
  return r;
}
}  // namespace

platform::Registry& registry() { return memory_registry(); }

void put_string(platform::RegistryHive hive, const std::string& key, const std::string& name,
                const std::string& data) {
  memory_registry().set(hive, key, name, data);
}

// The keys contract checks kHasKeySender before calling this, so the throw only marks a call made
// anyway.
std::string typed_into_window(const std::function<void()>&) {
  throw std::logic_error("no key window on this system");
}

#ifdef X_PROBE
const bool kHasPatternWindow = true;

bool have_display() {
  // The static starts Xvfb on the first call and keeps it for the rest of the run.
  static testing::Xvfb display("1024x768x24");
  return true;
}

struct PatternWindow::Shown {
  int left, top;
  testing::LineChild probe;
};

PatternWindow::PatternWindow(int left, int top) {
  have_display();
  // X geometry WxH+X+Y, e.g. "200x200+137+91".
  std::string geometry = std::to_string(kSide) + "x" + std::to_string(kSide) + "+" +
                         std::to_string(left) + "+" + std::to_string(top);
  shown_.reset(new Shown{left, top, testing::LineChild(X_PROBE, {"--geometry", geometry})});
  // Blocks until the probe prints its "ready" line.
  if (!shown_->probe.until("ready")) throw std::runtime_error("the X probe did not appear");
}

PatternWindow::~PatternWindow() = default;

// Probe lines give screen x, y and button; only button 1 counts, moved into the window: a press at
// 248,306 with the window at 211,157 gives 37,149.
std::optional<std::pair<int, int>> PatternWindow::clicked() {
  auto line = shown_->probe.until("button_press ");
  int x = 0, y = 0, button = 0;
  if (!line || std::sscanf(line->c_str(), "button_press %d %d %d", &x, &y, &button) != 3 ||
      button != 1) {
    return std::nullopt;
  }
  return std::make_pair(x - shown_->left, y - shown_->top);
}
#else
const bool kHasPatternWindow = false;

bool have_display() { return false; }

struct PatternWindow::Shown {};
// Throws, so a test that forgets to check kHasPatternWindow fails rather than passing on no
// window.
PatternWindow::PatternWindow(int, int) {
  throw std::logic_error("no pattern window on this system");
}
PatternWindow::~PatternWindow() = default;
std::optional<std::pair<int, int>> PatternWindow::clicked() { return std::nullopt; }
#endif

std::string running_user_name() {
  // The effective user; empty when it has no passwd entry.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

}  // namespace tavro_agent::contract
