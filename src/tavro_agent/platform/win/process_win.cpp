// Child processes on Windows: CreateProcessW without a console window, both pipes drained by
// their own threads, a time limit that terminates the child only. The child inherits exactly
// its own pipe ends (and the agent's standard input when that can be inherited): the handle
// list keeps every other inheritable handle of the process, another child's pipes included,
// away from it.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/process.h"
#include "tavro_agent/platform/win/win_support.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::platform {
namespace {

using win::Handle;
using win::InheritList;
using win::system_message;
using win::widen;

void make_pipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0))
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  read.h = r;
  write.h = w;
  ::SetHandleInformation(read.h, HANDLE_FLAG_INHERIT, 0);  // only the write ends go to the child
}

struct Drain {
  HANDLE pipe;
  std::string data;
  Handle thread;
};

DWORD WINAPI drain_main(void* arg) {
  auto* d = static_cast<Drain*>(arg);
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(d->pipe, buf, sizeof buf, &got, nullptr) && got > 0) d->data.append(buf, got);
  return 0;
}

// A Win32 thread (not std::thread) so that its blocked read can be cancelled.
void start_drain(Drain& d) {
  d.thread.h = ::CreateThread(nullptr, 0, drain_main, &d, 0, nullptr);
  if (!d.thread.h)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
}

bool inheritable(HANDLE h) {
  DWORD flags = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags) &&
         (flags & HANDLE_FLAG_INHERIT);
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Starts `argv` as one command line with the handles `si` names. Null when the program does not
// exist, with `result` saying so as Python's runner would; throws on other failures.
PROCESS_INFORMATION start(const std::vector<std::string>& argv, STARTUPINFOEXW& si,
                          const std::filesystem::path& cwd, RawProcessResult& result) {
  PROCESS_INFORMATION pi{};
  std::wstring cmdline = widen(tools::util::windows_command_line(argv));
  if (!::CreateProcessW(
          nullptr, cmdline.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
          cwd.empty() ? nullptr : cwd.c_str(), reinterpret_cast<STARTUPINFOW*>(&si), &pi)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      result.outcome = RawProcessResult::Outcome::NotFound;
      result.err = "[WinError " + std::to_string(e) + "] " + system_message(e);
      return PROCESS_INFORMATION{};
    }
    throw std::system_error(static_cast<int>(e), std::system_category(), argv[0]);
  }
  return pi;
}

}  // namespace

RawProcessResult run_process(const std::vector<std::string>& argv, double timeout_seconds,
                             const std::filesystem::path& cwd) {
  RawProcessResult result;
  if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");
  // The command line is one wide string: a NUL would end it early.
  for (const auto& arg : argv) {
    if (holds_nul(arg)) throw std::invalid_argument(kNulInCommand);
  }
  if (cwd.native().find(L'\0') != std::wstring::npos) throw std::invalid_argument(kNulInCommand);
  Handle out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::vector<HANDLE> inherit{out_w.h, err_w.h};
  // Standard input stays the agent's own when it can be inherited at all.
  if (inheritable(in)) {
    si.StartupInfo.hStdInput = in;
    inherit.push_back(in);
  }
  si.StartupInfo.hStdOutput = out_w.h;
  si.StartupInfo.hStdError = err_w.h;
  InheritList list(std::move(inherit));
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi = start(argv, si, cwd, result);
  if (!pi.hProcess) return result;
  Handle process(pi.hProcess), thread(pi.hThread);
  out_w.reset();
  err_w.reset();
  Drain out{out_r.h, {}, {}}, err{err_r.h, {}, {}};
  start_drain(out);
  start_drain(err);
  HANDLE drains[2] = {out.thread.h, err.thread.h};
  const ULONGLONG limit_ms = timeout_seconds <= 0 ? 0 : static_cast<ULONGLONG>(timeout_seconds * 1000.0);
  const ULONGLONG started = ::GetTickCount64();
  auto left = [&]() -> DWORD {
    ULONGLONG spent = ::GetTickCount64() - started;
    return spent >= limit_ms ? 0 : static_cast<DWORD>(limit_ms - spent);
  };
  bool done = ::WaitForSingleObject(process.h, left()) == WAIT_OBJECT_0;
  // The pipes may still be held by a grandchild: reading them counts against the same limit.
  if (done) done = ::WaitForMultipleObjects(2, drains, TRUE, left()) == WAIT_OBJECT_0;
  if (!done) {
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    // A read may start just after a cancel: repeat until both drains have given up.
    do {
      for (HANDLE t : drains) ::CancelSynchronousIo(t);
    } while (::WaitForMultipleObjects(2, drains, TRUE, 50) == WAIT_TIMEOUT);
    result.outcome = RawProcessResult::Outcome::TimedOut;
    return result;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.exit_code = static_cast<int>(code);
  result.out = std::move(out.data);
  result.err = std::move(err.data);
  return result;
}

RawProcessResult launch_process(const std::vector<std::string>& argv, double watch_seconds) {
  RawProcessResult result;
  if (argv.empty())
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");
  for (const auto& arg : argv) {
    if (holds_nul(arg)) throw std::invalid_argument(kNulInCommand);
  }
  // Its output goes nowhere: nobody reads a pipe once the watch is over.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  Handle null_out(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
  if (null_out.h == INVALID_HANDLE_VALUE) {
    null_out.h = nullptr;
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "NUL");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = null_out.h;
  si.StartupInfo.hStdError = null_out.h;
  InheritList list({null_out.h});
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi = start(argv, si, {}, result);
  if (!pi.hProcess) return result;
  Handle process(pi.hProcess), thread(pi.hThread);
  DWORD ms = watch_seconds <= 0 ? 0 : static_cast<DWORD>(watch_seconds * 1000.0);
  if (::WaitForSingleObject(process.h, ms) != WAIT_OBJECT_0) {
    result.outcome = RawProcessResult::Outcome::TimedOut;  // left running
    return result;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace tavro_agent::platform
