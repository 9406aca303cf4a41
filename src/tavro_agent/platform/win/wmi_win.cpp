// WMI over COM: one connection per query, on a thread-local apartment initialised here.
#include <windows.h>
#include <wbemidl.h>

#include <string>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/wmi.h"

namespace tavro_agent::platform {
namespace {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() {
    reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

class ComScope {
 public:
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned_ = SUCCEEDED(hr);  // RPC_E_CHANGED_MODE: the thread already has an apartment
  }
  ~ComScope() {
    if (owned_) CoUninitialize();
  }

 private:
  bool owned_ = false;
};

std::string narrow(const wchar_t* w, int n = -1) {
  if (!w) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  if (n == -1 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::wstring widen(const std::string& s) {
  std::u16string u = base::to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

[[noreturn]] void fail(const char* what, HRESULT hr) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  throw WmiError(std::string(what) + " failed: " + buf);
}

base::Json to_json(const VARIANT& v) {
  switch (v.vt) {
    case VT_NULL:
    case VT_EMPTY: return nullptr;
    case VT_BSTR: return narrow(v.bstrVal, static_cast<int>(SysStringLen(v.bstrVal)));
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    case VT_I1: return static_cast<int64_t>(v.cVal);
    case VT_I2: return static_cast<int64_t>(v.iVal);
    case VT_I4: return static_cast<int64_t>(v.lVal);
    case VT_I8: return static_cast<int64_t>(v.llVal);
    case VT_UI1: return static_cast<uint64_t>(v.bVal);
    case VT_UI2: return static_cast<uint64_t>(v.uiVal);
    case VT_UI4: return static_cast<uint64_t>(v.ulVal);
    case VT_UI8: return static_cast<uint64_t>(v.ullVal);
    case VT_INT: return static_cast<int64_t>(v.intVal);
    case VT_UINT: return static_cast<uint64_t>(v.uintVal);
    case VT_R4: return static_cast<double>(v.fltVal);
    case VT_R8: return v.dblVal;
    default: return nullptr;  // arrays and objects are not read by the agent
  }
}

class ComWmi : public Wmi {
 public:
  std::vector<base::Json> query(const std::string& wmi_namespace, const std::string& wql) override {
    ComScope com;
    // Fails harmlessly when the process already set security.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<void**>(locator.out()));
    if (FAILED(hr)) fail("CoCreateInstance(WbemLocator)", hr);
    ComPtr<IWbemServices> services;
    Bstr ns(widen(wmi_namespace));
    hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
    if (FAILED(hr)) fail("ConnectServer", hr);
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) fail("CoSetProxyBlanket", hr);
    ComPtr<IEnumWbemClassObject> rows;
    Bstr lang(L"WQL");
    Bstr text(widen(wql));
    hr = services->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, rows.out());
    if (FAILED(hr)) fail("ExecQuery", hr);

    std::vector<base::Json> out;
    for (;;) {
      ComPtr<IWbemClassObject> obj;
      ULONG got = 0;
      hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, obj.out(), &got);
      if (FAILED(hr)) fail("IEnumWbemClassObject::Next", hr);
      if (got == 0) break;
      base::Json row = base::Json::object();
      obj->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
      BSTR name = nullptr;
      VARIANT value;
      VariantInit(&value);
      while (obj->Next(0, &name, &value, nullptr, nullptr) == WBEM_S_NO_ERROR) {
        row[narrow(name, static_cast<int>(SysStringLen(name)))] = to_json(value);
        SysFreeString(name);
        VariantClear(&value);
      }
      obj->EndEnumeration();
      out.push_back(std::move(row));
    }
    return out;
  }
};

}  // namespace

Wmi& native_wmi() {
  static ComWmi w;
  return w;
}

}  // namespace tavro_agent::platform
