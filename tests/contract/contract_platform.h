#pragma once
// What the contract tests need from the platform they run on: one definition per OS
// (posix/platform_posix.cpp, win/platform_win.cpp), so that each test body is written once and
// holds every implementation to the same promises.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tavro_agent/platform/registry.h"

namespace tavro_agent::contract {

/// A program built beside the tests (contract_child, key_window), with the platform's suffix.
std::filesystem::path helper_program(const std::string& name);

/// True while the process with this id runs (an ended, collected process is not running).
bool process_alive(long pid);

/// The name of the user this process runs as, from the system's own call.
std::string running_user_name();

/// Who may open the file, one entry per trustee: "owner" for the running user, the SID (or
/// "group"/"others") for anyone else, with ":partial" appended when the access is not full.
/// The list is empty when the file cannot be read.
std::vector<std::string> access_entries(const std::filesystem::path& path);
/// False where the system takes an access list and does not keep it (Wine, whose files carry
/// only Unix modes): found with the system's own calls, not with the unit under test.
bool keeps_access_lists();
/// What access_entries gives for a file made machine-wide.
std::vector<std::string> machine_wide_entries();

/// The registry the contract holds: the system's on Windows, the in-memory stand-in elsewhere
/// (seeded as a Windows machine would be: MachineGuid under HKLM).
platform::Registry& registry();
/// Writes a string value with the platform's own call (not the interface under test).
void put_string(platform::RegistryHive hive, const std::string& key, const std::string& name,
                const std::string& data);

/// How the runner reads a child's byte 0xFF, which is not UTF-8: U+FFFD on POSIX; on Windows
/// the character of the console's (OEM) code page, as the system's own conversion gives it.
std::string decoded_byte_ff();

/// Whether the system has named mutexes and a key sender (Windows only).
extern const bool kHasNamedMutexes;
extern const bool kHasKeySender;

/// Shows the key window, runs `type` once it has the focus, and returns the text it received
/// up to its first line end. Windows only.
std::string typed_into_window(const std::function<void()>& type);

/// Gives the screen, pointer and clipboard facilities a display for the rest of the run: the
/// desktop on Windows, a private Xvfb started on the first call on Linux. False where there
/// is none to be had.
bool have_display();
/// Whether the contract has a window of its own to capture and click.
extern const bool kHasPatternWindow;

/// A borderless window of kSide pixels square at (left, top) of the screen, painted in
/// four quadrants: red and green in the top half, blue and yellow below. Closed when it goes.
class PatternWindow {
 public:
  static constexpr int kSide = 200;
  /// Waits until the window is shown; throws std::runtime_error when it does not appear.
  PatternWindow(int left, int top);
  ~PatternWindow();
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;
  /// Waits for the window's end and gives the point, in the window, of the first left click
  /// it got; nullopt when it got none.
  std::optional<std::pair<int, int>> clicked();

 private:
  struct Shown;
  std::unique_ptr<Shown> shown_;
};

/// "0a41..." lines (the helper's way of reporting bytes whatever the console's code page)
/// back to their bytes.
std::vector<std::string> unhex_lines(const std::string& text);

inline std::string utf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline std::filesystem::path from_utf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

/// A fresh folder with a non-ASCII name, removed with what it holds at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           from_utf8("contrato \xC3\xB1 " + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace tavro_agent::contract
