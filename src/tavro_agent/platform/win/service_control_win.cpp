// The Service Control Manager and the Application event log through advapi32, loaded at run
// time: where it or one of its calls is missing, the factory says so instead of the loader
// refusing to start the program.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "tavro_agent/platform/service_control.h"
#include "tavro_agent/platform/win/win_support.h"

namespace tavro_agent::platform {
namespace {

using win::widen;

// clang-format off
#define TAVRO_ADVAPI_CALLS(X)                                                                 \
  X(OpenSCManagerW) X(OpenServiceW) X(CreateServiceW) X(ChangeServiceConfig2W)                \
  X(StartServiceW) X(ControlService) X(QueryServiceStatus) X(DeleteService)                   \
  X(CloseServiceHandle) X(StartServiceCtrlDispatcherW) X(RegisterServiceCtrlHandlerExW)       \
  X(SetServiceStatus) X(RegisterEventSourceW) X(ReportEventW) X(DeregisterEventSource)        \
  X(RegCreateKeyExW) X(RegSetValueExW) X(RegDeleteKeyExW) X(RegCloseKey)
// clang-format on

struct Advapi {
#define TAVRO_DECLARE(f) decltype(&::f) f = nullptr;
  TAVRO_ADVAPI_CALLS(TAVRO_DECLARE)
#undef TAVRO_DECLARE
};

constexpr const char* kLayer = "advapi32.dll";

// The event log's source key, and the message file the viewer renders the entries with:
// the system's network messages hold, as NELOG_OEM_Code (3299), a message made only of
// insertion strings ("%1 %2 ... %9"), so an entry shows its text with no message DLL of ours.
constexpr wchar_t kSourcesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\netmsg.dll";
constexpr DWORD kTextOnlyEventId = 3299;

[[noreturn]] void fail(DWORD code) { throw ServiceControlError(code, win::system_message(code)); }

class ScHandle {
 public:
  ScHandle(const Advapi& api, SC_HANDLE h) : api_(api), h_(h) {}
  ~ScHandle() {
    if (h_) api_.CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  const Advapi& api_;
  SC_HANDLE h_;
};

ServiceState from_native(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    default:
      return ServiceState::Other;
  }
}

DWORD to_native(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return SERVICE_STOPPED;
    case ServiceState::StartPending:
      return SERVICE_START_PENDING;
    case ServiceState::StopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::Running:
      return SERVICE_RUNNING;
    case ServiceState::Other:
      break;
  }
  return SERVICE_RUNNING;
}

// The one service this process hosts: StartServiceCtrlDispatcherW takes plain functions, so
// they reach it through this pointer.
struct Hosted;
std::atomic<Hosted*> g_hosted{nullptr};

struct Hosted final : ServiceStatusReporter {
  const Advapi& api;
  std::wstring name;
  ServiceHandlers handlers;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  DWORD state = SERVICE_START_PENDING;
  DWORD checkpoint = 0;

  Hosted(const Advapi& a, std::wstring n, ServiceHandlers h)
      : api(a), name(std::move(n)), handlers(std::move(h)) {}

  void report(ServiceState s, std::chrono::milliseconds wait_hint) override {
    std::lock_guard<std::mutex> lock(mu);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state = to_native(s);
    // The stop control is taken only while running: before, there is nothing to stop yet.
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    st.dwWin32ExitCode = NO_ERROR;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    st.dwCheckPoint = pending ? ++checkpoint : 0;
    st.dwWaitHint = static_cast<DWORD>(wait_hint.count());
    if (handle) api.SetServiceStatus(handle, &st);
  }

  static DWORD WINAPI control(DWORD code, DWORD, void*, void* context) {
    auto* self = static_cast<Hosted*>(context);
    switch (code) {
      case SERVICE_CONTROL_STOP:
        if (self->handlers.stop) self->handlers.stop(*self);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static void WINAPI service_main(DWORD, LPWSTR*) {
    Hosted* self = g_hosted.load();
    if (!self) return;
    self->handle =
        self->api.RegisterServiceCtrlHandlerExW(self->name.c_str(), &Hosted::control, self);
    if (!self->handle) return;  // the manager then sees the service fail to start
    try {
      if (self->handlers.main) self->handlers.main(*self);
    } catch (...) {
      // Reported stopped below; the service's own code logs what went wrong.
    }
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      stopped = self->state == SERVICE_STOPPED;
    }
    // The dispatcher returns only once the service is reported stopped.
    if (!stopped) self->report(ServiceState::Stopped, {});
  }
};

class WinServiceControl : public ServiceControl {
 public:
  WinServiceControl(HMODULE lib, Advapi api) : lib_(lib), api_(api) {}
  ~WinServiceControl() override {
    if (connect_) api_.CloseServiceHandle(connect_);
    if (create_) api_.CloseServiceHandle(create_);
    ::FreeLibrary(lib_);
  }

  void create(const ServiceConfig& config) override {
    SC_HANDLE scm = manager(SC_MANAGER_CREATE_SERVICE);
    ScHandle svc(api_,
                 api_.CreateServiceW(
                     scm, widen(config.name).c_str(), widen(config.display_name).c_str(),
                     SERVICE_CHANGE_CONFIG | DELETE, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                     SERVICE_ERROR_NORMAL, widen(config.command_line).c_str(), nullptr, nullptr,
                     nullptr, nullptr /* LocalSystem */, nullptr));
    if (!svc.get()) fail(::GetLastError());
    std::wstring description = widen(config.description);
    SERVICE_DESCRIPTIONW d{description.data()};
    if (!api_.ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
      // All or nothing: a service without its description is not left behind.
      DWORD e = ::GetLastError();
      api_.DeleteService(svc.get());
      fail(e);
    }
  }

  void start(const std::string& name) override {
    Opened svc(*this, name, SERVICE_START);
    if (!api_.StartServiceW(svc.get(), 0, nullptr)) fail(::GetLastError());
  }

  void send_stop(const std::string& name) override {
    Opened svc(*this, name, SERVICE_STOP);
    SERVICE_STATUS st{};
    if (!api_.ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) fail(::GetLastError());
  }

  ServiceState query(const std::string& name) override {
    Opened svc(*this, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    if (!api_.QueryServiceStatus(svc.get(), &st)) fail(::GetLastError());
    return from_native(st.dwCurrentState);
  }

  void remove(const std::string& name) override {
    Opened svc(*this, name, DELETE);
    if (!api_.DeleteService(svc.get())) fail(::GetLastError());
  }

  void run_dispatcher(const std::string& name, ServiceHandlers handlers) override {
    Hosted hosted(api_, widen(name), std::move(handlers));
    Hosted* expected = nullptr;
    if (!g_hosted.compare_exchange_strong(expected, &hosted)) fail(ERROR_SERVICE_ALREADY_RUNNING);
    SERVICE_TABLE_ENTRYW table[] = {{hosted.name.data(), &Hosted::service_main},
                                    {nullptr, nullptr}};
    BOOL ok = api_.StartServiceCtrlDispatcherW(table);
    DWORD e = ok ? NO_ERROR : ::GetLastError();
    g_hosted.store(nullptr);
    if (!ok) fail(e);
  }

  void register_event_source(const std::string& source) override {
    HKEY key = nullptr;
    std::wstring path = kSourcesKey + widen(source);
    LONG rc = api_.RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = api_.RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(kMessageFile), sizeof(kMessageFile));
    if (rc == ERROR_SUCCESS)
      rc = api_.RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&types), sizeof(types));
    api_.RegCloseKey(key);
    if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc));
  }

  void drop_event_source(const std::string& source) override {
    std::wstring path = kSourcesKey + widen(source);
    LONG rc = api_.RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) fail(static_cast<DWORD>(rc));
  }

  void write_event(const std::string& source, const std::string& text) override {
    HANDLE log = api_.RegisterEventSourceW(nullptr, widen(source).c_str());
    if (!log) fail(::GetLastError());
    // The message takes nine insertion strings; the unused ones are empty.
    std::wstring body = widen(text);
    LPCWSTR strings[9] = {body.c_str(), L"", L"", L"", L"", L"", L"", L"", L""};
    BOOL ok = api_.ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, kTextOnlyEventId, nullptr, 9, 0,
                                strings, nullptr);
    DWORD e = ok ? NO_ERROR : ::GetLastError();
    api_.DeregisterEventSource(log);
    if (!ok) fail(e);
  }

 private:
  // The manager's handles stay open for the object's life, one for each access asked: under
  // Wine, closing one and opening the next makes every other OpenServiceW fail (1060).
  SC_HANDLE manager(DWORD access) {
    std::lock_guard<std::mutex> lock(mu_);
    SC_HANDLE& slot = access == SC_MANAGER_CONNECT ? connect_ : create_;
    if (!slot) slot = api_.OpenSCManagerW(nullptr, nullptr, access);
    if (!slot) fail(::GetLastError());
    return slot;
  }

  // A service opened for one operation; closed when it goes.
  class Opened {
   public:
    Opened(WinServiceControl& c, const std::string& name, DWORD access)
        : svc_(c.api_,
               c.api_.OpenServiceW(c.manager(SC_MANAGER_CONNECT), widen(name).c_str(), access)) {
      if (!svc_.get()) fail(::GetLastError());
    }
    SC_HANDLE get() const { return svc_.get(); }

   private:
    ScHandle svc_;
  };

  HMODULE lib_;
  Advapi api_;
  std::mutex mu_;
  SC_HANDLE connect_ = nullptr;
  SC_HANDLE create_ = nullptr;
};

}  // namespace

NativeServiceControl open_native_service_control() {
  HMODULE lib = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return {nullptr, kLayer};
  Advapi api;
  bool complete = true;
#define TAVRO_RESOLVE(f)                                                                        \
  api.f = reinterpret_cast<decltype(&::f)>(reinterpret_cast<void*>(::GetProcAddress(lib, #f))); \
  complete = complete && api.f;
  TAVRO_ADVAPI_CALLS(TAVRO_RESOLVE)
#undef TAVRO_RESOLVE
  if (!complete) {
    ::FreeLibrary(lib);
    return {nullptr, kLayer};
  }
  return {std::make_unique<WinServiceControl>(lib, api), ""};
}

}  // namespace tavro_agent::platform
