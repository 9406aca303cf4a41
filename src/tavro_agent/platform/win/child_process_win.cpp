// A long-lived child on Windows: no console window, created suspended and resumed only once it
// is in a job object that ends every process in it when the job's last handle closes (ours,
// also when the agent is killed). It inherits exactly two handles: the empty input and the
// output file opened for appending.
#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavro_agent/platform/child_process.h"
#include "tavro_agent/platform/process.h"
#include "tavro_agent/platform/win/win_support.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::platform {
namespace {

using win::Handle;

// Turns the thread's last Win32 error into a std::system_error carrying `what`; it must run
// straight after the failing call, before anything else can reset that error.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::vector<DWORD> job_processes(HANDLE job) {
  // Room for the header plus 1024 process ids. When the query fails the caller gets an empty list,
  // and then no window is asked to close.
  std::vector<char> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(buf.size()), nullptr)) {
    return {};
  }
  std::vector<DWORD> pids;
  // ProcessIdList holds ULONG_PTR entries; each is narrowed to the DWORD that
  // GetWindowThreadProcessId reports, so the two can be compared.
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    pids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
  }
  return pids;
}

// Counts the processes still alive in the job. A failed query gives 0, which ends the grace wait
// at once.
DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return 0;
  }
  return info.ActiveProcesses;
}

// Passed to ask_to_close through LPARAM: the job's pids to match, and whether any window was sent
// WM_CLOSE.
struct CloseRequest {
  std::set<DWORD> pids;
  bool posted = false;
};

BOOL CALLBACK ask_to_close(HWND window, LPARAM param) {
  auto* request = reinterpret_cast<CloseRequest*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  // Only visible windows of job processes are asked; hidden ones are left to the job termination.
  // Returning TRUE keeps EnumWindows going through every top-level window.
  if (request->pids.count(pid) && ::IsWindowVisible(window)) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    request->posted = true;
  }
  return TRUE;
}

// Owns the job and process handles. end_tree runs its work only once, through finished_, and the
// destructor calls it with a one-second grace, so dropping the object ends the tree.
class WinChild final : public ChildProcess {
 public:
  WinChild(HANDLE job, HANDLE process, DWORD pid) : job_(job), process_(process), pid_(pid) {}
  ~WinChild() override {
    try {
      end_tree(std::chrono::milliseconds(1000));
    } catch (...) {
    }
  }

  long pid() const override { return static_cast<long>(pid_); }

  bool running() override {
    std::lock_guard lock(m_);
    // A zero-timeout wait: WAIT_TIMEOUT means the process handle is not signalled yet, so the
    // process is still running; a failed wait counts as not running.
    return ::WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT;
  }

  void end_tree(std::chrono::milliseconds grace) override {
    std::lock_guard lock(m_);
    if (finished_) return;
    // The polite request: a console-less driver has nothing to ask, but the browser's windows
    // close as the user would close them, so it shuts down with its profile in order.
    CloseRequest request;
    for (DWORD pid : job_processes(job_.h)) request.pids.insert(pid);
    ::EnumWindows(ask_to_close, reinterpret_cast<LPARAM>(&request));
    if (request.posted) {
      // Deadline in ticks: for example, a tick count of 5000 plus a 1000 ms grace waits until
      // 6000.
      const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(grace.count());
      while (::GetTickCount64() < until) {
        // The driver has no windows to close, so the wait is done once only the driver remains:
        // one active process while it is up, zero after it exits.
        DWORD driver = ::WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT ? 1 : 0;
        if (active_processes(job_.h) <= driver) break;
        ::Sleep(20);
      }
    }
    ::TerminateJobObject(job_.h, 1);
    ::WaitForSingleObject(process_.h, 5000);
    // Set only after the job is terminated and the process has been waited on for up to 5 s; later
    // calls, including the destructor's, return at once.
    finished_ = true;
  }

 private:
  std::mutex m_;
  Handle job_;
  Handle process_;
  DWORD pid_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& output_file) {
  // With no program to run there is no command line to build.
  if (argv.empty())
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");
  // The command line is one wide string: a NUL would end it early.
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) throw std::invalid_argument(kNulInCommand);
  }
  // The output path is checked the same way, since the wide path would be cut at its NUL when
  // passed to CreateFileW.
  if (output_file.native().find(L'\0') != std::wstring::npos)
    throw std::invalid_argument(kNulInCommand);

  // Both standard handles are created inheritable, which handle inheritance in CreateProcessW
  // requires.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  // Append-only access makes every write land at the end, so a restarted child adds to the same
  // file. OPEN_ALWAYS creates the file when it is missing, and the sharing flags let other
  // programs read, write or delete it meanwhile.
  Handle out(::CreateFileW(output_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Cleared before throwing, so the Handle is not left holding INVALID_HANDLE_VALUE.
  if (out.h == INVALID_HANDLE_VALUE) {
    out.h = nullptr;
    fail("output file");
  }
  Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          OPEN_EXISTING, 0, nullptr));
  if (in.h == INVALID_HANDLE_VALUE) {
    in.h = nullptr;
    fail("NUL");
  }
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) fail("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    fail("SetInformationJobObject");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = out.h;
  // The explicit list keeps the child from inheriting any other inheritable handle of ours, even
  // though bInheritHandles is TRUE.
  win::InheritList list({in.h, out.h});
  si.lpAttributeList = list.get();
  // argv is quoted into a single Windows command line and widened; CreateProcessW may write into
  // this buffer, so it has to be a mutable string.
  std::wstring cmdline = win::widen(tools::util::windows_command_line(argv));
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, reinterpret_cast<STARTUPINFOW*>(&si), &pi)) {
    // The error names the program that failed to start.
    fail(argv[0].c_str());
  }
  // Both handles are owned from here on. The thread handle is only needed to resume the child and
  // closes on return.
  Handle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction: nothing it starts can escape the job.
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    // The error is saved before TerminateProcess can overwrite it. The suspended child is killed
    // here because it is not in the job that would otherwise end it.
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.h, 1);
    throw std::system_error(static_cast<int>(e), std::system_category(),
                            "AssignProcessToJobObject");
  }
  // ResumeThread returns the previous suspend count, or (DWORD)-1 on failure. Since the child is
  // already in the job at that point, terminating the job ends it.
  if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateJobObject(job.h, 1);
    throw std::system_error(static_cast<int>(e), std::system_category(), "ResumeThread");
  }
  // release hands ownership to WinChild. Up to here, every early throw lets the Handles close the
  // files, the job and the process, and closing the job ends whatever is in it.
  return std::make_unique<WinChild>(job.release(), process.release(), pi.dwProcessId);
}

}  // namespace tavro_agent::platform
