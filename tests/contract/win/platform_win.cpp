// The contract tests' platform on Windows.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "contract/contract_platform.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::contract {
namespace {

// Decodes UTF-8 to UTF-16 through a path built from a u8string.
std::wstring wide(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  // A SID that cannot be converted shows as "?", so it still appears as an entry.
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring w(text);
  ::LocalFree(text);
  return std::string(w.begin(), w.end());  // SIDs are ASCII
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  // An empty result means the token could not be opened or read; the first GetTokenInformation
  // call only learns the buffer size.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  std::string out;
  if (::GetTokenInformation(token, TokenUser, buf.data(), len, &len))
    out = sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  ::CloseHandle(token);
  return out;
}

}  // namespace

const bool kHasNamedMutexes = true;
const bool kHasKeySender = true;
const bool kHasPatternWindow = true;

bool have_display() { return true; }

std::filesystem::path helper_program(const std::string& name) {
  // CONTRACT_BIN_DIR is a compile-time macro naming the folder that holds the helper programs.
  return std::filesystem::path(CONTRACT_BIN_DIR) / (name + ".exe");
}

bool process_alive(long pid) {
  // SYNCHRONIZE is enough to wait on the process; any open failure, including a pid that no longer
  // exists, counts as not alive.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // A zero-timeout wait returns WAIT_TIMEOUT only while the process has not exited.
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// Describes a file's DACL as strings: "inherits" when not protected, then per entry the SID text,
// "owner" for the current user, ":partial" without full access, or "ace-type-N" for non-allow
// entries; empty if unreadable.
std::vector<std::string> access_entries(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  std::vector<std::string> out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // An access list that still inherits from the folder lets the folder's readers in.
  if (!(control & SE_DACL_PROTECTED)) out.push_back("inherits");
  const std::string me = current_user_sid();
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.push_back("ace-type-" + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    std::string who = sid_text(&allowed->SidStart);
    if (who == me) who = "owner";
    // Example: a read-only grant to the current user is listed as "owner:partial".
    if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) who += ":partial";
    out.push_back(who);
  }
  ::LocalFree(sd);
  return out;
}

std::string decoded_byte_ff() {
  wchar_t unit = 0;
  // Decodes byte 0xFF with the OEM code page and re-encodes it as UTF-8; "?" when it does not
  // decode to exactly one UTF-16 unit.
  if (::MultiByteToWideChar(::GetOEMCP(), 0, "\xff", 1, &unit, 1) != 1) return "?";
  char out[8];
  int n = ::WideCharToMultiByte(CP_UTF8, 0, &unit, 1, out, sizeof out, nullptr, nullptr);
  // A failed re-encode gives n = 0 and so an empty string.
  return std::string(out, n > 0 ? static_cast<size_t>(n) : 0);
}

bool keeps_access_lists() {
  // Computed once per process: a protected DACL granting Everyone full access is set on a temp
  // file, and the answer is true only if access_entries reads back exactly that one entry.
  static const bool kept = [] {
    auto probe = std::filesystem::temp_directory_path() /
                 ("acl-probe-" + std::to_string(::GetCurrentProcessId()));
    // The process id in the name keeps concurrent test processes from sharing a probe file.
    HANDLE f = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(f);
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool ok = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                  L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr) &&
              ::SetFileSecurityW(probe.c_str(), DACL_SECURITY_INFORMATION, sd);
    if (sd) ::LocalFree(sd);
    auto entries = access_entries(probe);
    ::DeleteFileW(probe.c_str());
    // ok is false if either the SDDL parse or the set call failed.
    return ok && entries == std::vector<std::string>{"S-1-1-0"};
  }();
  return kept;
}

// The current user plus the well-known Administrators and LocalSystem SIDs.
std::vector<std::string> machine_wide_entries() { return {"owner", "S-1-5-32-544", "S-1-5-18"}; }

platform::Registry& registry() { return platform::system_registry(); }

void put_string(platform::RegistryHive hive, const std::string& key, const std::string& name,
                const std::string& data) {
  // Any hive other than LocalMachine maps to HKEY_CURRENT_USER.
  HKEY root = hive == platform::RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY k = nullptr;
  // Creates the key if it is missing; KEY_WOW64_64KEY selects the 64-bit registry view even from a
  // 32-bit build.
  if (::RegCreateKeyExW(root, wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                        nullptr, &k, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("RegCreateKeyExW failed");
  std::wstring value = wide(data);
  // The REG_SZ size is in bytes and includes the terminating null: "ab" is (2 + 1) × 2 = 6 bytes.
  LONG rc = ::RegSetValueExW(k, wide(name).c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(k);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("RegSetValueExW failed");
}

// Runs the key window on a thread, waits up to 10 s for it to appear and 2 s for it to come to the
// front, then lets type send keys; returns the first decoded line, or empty.
std::string typed_into_window(const std::function<void()>& type) {
  tools::util::CommandResult shown;
  std::thread window(
      [&] { shown = tools::util::run_cmd({helper_program("key_window").string()}, 30); });
  HWND hwnd = nullptr;
  for (int i = 0; i < 200 && !hwnd; ++i) {
    hwnd = ::FindWindowW(L"TavroKeyWindow", nullptr);
    if (!hwnd) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (hwnd) {
    ::SetForegroundWindow(hwnd);
    for (int i = 0; i < 100 && ::GetForegroundWindow() != hwnd; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    type();
  }
  // Joined before any throw so the thread is never destroyed while still joinable; run_cmd's 30 s
  // limit bounds this wait.
  window.join();
  if (!hwnd) throw std::runtime_error("the key window did not appear: " + shown.err);
  auto lines = unhex_lines(shown.out);
  return lines.empty() ? std::string() : lines[0];
}

struct PatternWindow::Shown {
  // Output of the helper's run, the thread that runs it, and the helper's window once it is found.
  tools::util::CommandResult result;
  std::thread thread;
  HWND hwnd = nullptr;
};

PatternWindow::PatternWindow(int left, int top) : shown_(std::make_unique<Shown>()) {
  Shown& s = *shown_;
  // s lives in the heap object shown_ owns, so the thread's reference outlives this constructor's
  // frame.
  s.thread = std::thread([&s, left, top] {
    s.result = tools::util::run_cmd(
        {helper_program("pattern_window").string(), std::to_string(left), std::to_string(top)}, 30);
  });
  for (int i = 0; i < 200 && !s.hwnd; ++i) {
    s.hwnd = ::FindWindowW(L"TavroPatternWindow", nullptr);
    if (!s.hwnd) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With no window found, the thread is still joined before throwing.
  if (!s.hwnd) {
    s.thread.join();
    throw std::runtime_error("the pattern window did not appear: " + s.result.err);
  }
  for (int i = 0; i < 100 && !::IsWindowVisible(s.hwnd); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

PatternWindow::~PatternWindow() {
  // Nothing is left to close once clicked has joined; otherwise WM_CLOSE ends the helper without a
  // click, so it prints no point.
  if (!shown_->thread.joinable()) return;
  ::PostMessageW(shown_->hwnd, WM_CLOSE, 0, 0);
  shown_->thread.join();
}

std::optional<std::pair<int, int>> PatternWindow::clicked() {
  // Waits for the helper to exit by a click, a close or its 20 s timer, then parses "X Y"; nullopt
  // when no point was printed.
  if (shown_->thread.joinable()) shown_->thread.join();
  int x = 0, y = 0;
  if (std::sscanf(shown_->result.out.c_str(), "%d %d", &x, &y) != 2) return std::nullopt;
  return std::make_pair(x, y);
}

std::string running_user_name() {
  wchar_t name[257];
  DWORD n = 257;
  // 257 units hold the longest user name plus its null; on success n counts the null, hence n - 1.
  if (!::GetUserNameW(name, &n) || n == 0) return {};
  auto u8 = std::filesystem::path(std::wstring(name, n - 1)).u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace tavro_agent::contract
