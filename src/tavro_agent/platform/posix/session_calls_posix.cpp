/*
 * Gives the session-call interface a POSIX form in which every call fails or yields nothing.
 * on_windows() is false, the console session id is the invalid marker, and GetLastError reports
 * the not-implemented code. Callers reach it through native_session_calls(), which hands out one
 * shared instance.
 */
#include "tavro_agent/platform/session_calls.h"

namespace tavro_agent::platform {
namespace {

// No terminal services here: no console session, no user, no token, no process.
class NoSessionCalls : public SessionCalls {
 public:
  bool on_windows() const override { return false; }
  std::uint32_t WTSGetActiveConsoleSessionId() override { return wts::kInvalidSessionId; }
  // Each output pointer is set to zero or empty before returning false, so callers never read an
  // unset value. The pointers must not be null.
  bool WTSQuerySessionInformationW(SysHandle, std::uint32_t, int, SysHandle* buffer,
                                   std::uint32_t* bytes) override {
    *buffer = 0;
    *bytes = 0;
    return false;
  }
  std::string wide_string_at(SysHandle, std::uint32_t) override { return {}; }
  void WTSFreeMemory(SysHandle) override {}
  bool WTSQueryUserToken(std::uint32_t, SysHandle* token) override {
    *token = 0;
    return false;
  }
  SysHandle GetCurrentProcess() override { return 0; }
  bool OpenProcessToken(SysHandle, std::uint32_t, SysHandle* token) override {
    *token = 0;
    return false;
  }
  bool DuplicateTokenEx(SysHandle, std::uint32_t, int, int, SysHandle* new_token) override {
    *new_token = 0;
    return false;
  }
  bool SetTokenInformation(SysHandle, int, std::uint32_t) override { return false; }
  // info is reset to an empty ProcessInformation along with the failure.
  bool CreateProcessAsUserW(const CreateProcessAsUserArgs&, ProcessInformation* info) override {
    *info = {};
    return false;
  }
  // Returns the wait-failure code rather than any success value.
  std::uint32_t WaitForSingleObject(SysHandle, std::uint32_t) override { return wts::kWaitFailed; }
  bool TerminateProcess(SysHandle, std::uint32_t) override { return false; }
  // Closing reports failure for every handle, including the 0 that GetCurrentProcess returns.
  bool CloseHandle(SysHandle) override { return false; }
  std::uint32_t GetLastError() override { return wts::kErrorCallNotImplemented; }
};

}  // namespace

SessionCalls& native_session_calls() {
  static NoSessionCalls calls;
  return calls;
}

}  // namespace tavro_agent::platform
