#pragma once
/// Stand-in for the Windows session calls: a console session, its user and the processes
/// started on it come from a script; any call can be made to fail (with an error code) or to
/// throw. Every token, WTS buffer and process or thread handle it hands out is accounted
/// for, so a test sees what was never released and what was released twice or never given.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavro_agent/platform/session_calls.h"

namespace tavro_agent::platform {

class ScriptedSessionCalls : public SessionCalls {
 public:
  /// The value GetCurrentProcess gives (Windows' pseudo handle, -1).
  static constexpr SysHandle kCurrentProcess = ~SysHandle{0};

  explicit ScriptedSessionCalls(bool windows = true) : windows_(windows) {}

  // ---- the script ----
  /// The console's session (kInvalidSessionId: none attached).
  void set_console_session(std::uint32_t id);
  /// The user name of the console session (wide text in the buffer); empty: nobody.
  void set_user(const std::string& name);
  /// WTSQuerySessionInformationW succeeds with no buffer.
  void set_null_name_buffer(bool on);
  /// The named call ("WTSQueryUserToken", "CreateProcessAsUserW", ...) fails from now on with
  /// this error (GetLastError).
  void fail(const std::string& call, std::uint32_t error = 5);
  /// The named call throws std::runtime_error from now on.
  void throw_in(const std::string& call);
  /// Clears what `fail` and `throw_in` set for the call.
  void heal(const std::string& call);
  /// Processes started from now on ignore TerminateProcess (a wait keeps timing out).
  void set_processes_ignore_terminate(bool on);

  // ---- the simulated processes ----
  /// Ends the process as if it exited by itself; false when no such process runs.
  bool end_process(std::uint32_t pid);
  bool process_running(std::uint32_t pid) const;
  /// Processes started and not ended yet, in order of start.
  std::vector<std::uint32_t> running_processes() const;
  /// One CreateProcessAsUserW: its arguments, and the kind ("token:duplicate", ...) and
  /// session (set by SetTokenInformation) of the token it was given.
  struct Launch {
    CreateProcessAsUserArgs args;
    std::string token_kind;
    std::optional<std::uint32_t> token_session;
  };
  /// Every CreateProcessAsUserW, in order (failed ones included).
  std::vector<Launch> launches() const;
  /// Every call by name, in order.
  std::vector<std::string> calls() const;

  // ---- accounting ----
  /// Resources handed out and not released yet: "token:user", "token:own",
  /// "token:duplicate", "buffer", "process", "thread" (one entry each).
  std::vector<std::string> open_resources() const;
  /// How many resources were handed out in all.
  size_t opened() const;
  /// Releases of a value never handed out, already released, or of the wrong kind (a buffer
  /// closed as a handle, a handle freed as a buffer, the pseudo handle closed), as text.
  std::vector<std::string> bad_releases() const;
  /// Uses of a handle after its release (waits, terminations, duplication), as text.
  std::vector<std::string> uses_after_release() const;

  // ---- SessionCalls ----
  bool on_windows() const override { return windows_; }
  std::uint32_t WTSGetActiveConsoleSessionId() override;
  bool WTSQuerySessionInformationW(SysHandle server, std::uint32_t session_id, int info_class,
                                   SysHandle* buffer, std::uint32_t* bytes) override;
  std::string wide_string_at(SysHandle buffer, std::uint32_t bytes) override;
  void WTSFreeMemory(SysHandle buffer) override;
  bool WTSQueryUserToken(std::uint32_t session_id, SysHandle* token) override;
  SysHandle GetCurrentProcess() override;
  bool OpenProcessToken(SysHandle process, std::uint32_t desired_access, SysHandle* token) override;
  bool DuplicateTokenEx(SysHandle token, std::uint32_t desired_access, int impersonation_level,
                        int token_type, SysHandle* new_token) override;
  bool SetTokenInformation(SysHandle token, int info_class, std::uint32_t value) override;
  bool CreateProcessAsUserW(const CreateProcessAsUserArgs& args, ProcessInformation* info) override;
  std::uint32_t WaitForSingleObject(SysHandle handle, std::uint32_t milliseconds) override;
  bool TerminateProcess(SysHandle process, std::uint32_t exit_code) override;
  bool CloseHandle(SysHandle handle) override;
  std::uint32_t GetLastError() override;

 private:
  struct Resource {
    std::string kind;  // as in open_resources
    bool open = true;
    std::uint32_t pid = 0;                 // process and thread handles
    std::optional<std::uint32_t> session;  // tokens
    std::string text;                      // buffers
  };
  struct Process {
    bool running = true;
    bool ignores_terminate = false;
  };

  // With the lock held: records the call, then throws or fails as scripted.
  bool scripted_failure(const std::string& call);
  SysHandle hand_out(Resource r);
  Resource* live(SysHandle h, const std::string& use);

  const bool windows_;
  mutable std::mutex mu_;
  std::uint32_t console_session_ = wts::kInvalidSessionId;
  std::string user_;
  bool null_name_buffer_ = false;
  bool ignore_terminate_ = false;
  std::map<std::string, std::uint32_t> failing_;
  std::set<std::string> throwing_;
  std::uint32_t last_error_ = 0;
  SysHandle next_handle_ = 0x100;
  std::uint32_t next_pid_ = 4000;
  std::map<SysHandle, Resource> resources_;
  std::map<std::uint32_t, Process> processes_;
  std::vector<Launch> launches_;
  std::vector<std::string> calls_;
  std::vector<std::string> bad_releases_;
  std::vector<std::string> uses_after_release_;
};

}  // namespace tavro_agent::platform
