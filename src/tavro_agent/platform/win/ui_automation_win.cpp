// The element model over native UI Automation (COM): the client is created on first use, each
// calling thread joins the multithreaded apartment, the tree is the control view.
#include <windows.h>
#include <ole2.h>
#include <uiautomationclient.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "tavro_agent/platform/accessibility_native.h"

namespace tavro_agent::platform {
namespace {

constexpr int kMaxChildren = 1000;  // as on Linux: a huge table is not walked cell by cell
constexpr HRESULT kElementNotAvailable = static_cast<HRESULT>(0x80040201);  // UIA_E_...
const char* kStale = "El elemento ya no existe: su ventana se cerro o cambio";

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() {
    reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  void attach(T* p) {
    reset();
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& s)
      : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR get() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

// Joins the multithreaded apartment for the life of the thread (a thread that has an
// apartment already keeps it: UI Automation's client works from either).
void join_apartment() {
  struct Scope {
    Scope() : owned(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~Scope() {
      if (owned) CoUninitialize();
    }
    bool owned;
  };
  thread_local Scope scope;
}

std::string narrow(const wchar_t* w, int n = -1) {
  if (!w) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  if (n < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(len > 0 ? len : 0), L'\0');
  if (len > 0) {
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  }
  return out;
}

std::string bstr_text(const Bstr& b) { return b.get() ? narrow(b.get(), SysStringLen(b.get())) : ""; }

[[noreturn]] void fail(HRESULT hr, const char* what) {
  if (hr == kElementNotAvailable) throw UiAutomationError(kStale);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  throw UiAutomationError(std::string("UI Automation: ") + what + " fallo (" + code + ")");
}

void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) fail(hr, what);
}

struct ControlTypeName {
  CONTROLTYPEID id;
  const char* name;
};

const ControlTypeName kControlTypes[] = {
    {UIA_ButtonControlTypeId, "ButtonControl"},
    {UIA_CalendarControlTypeId, "CalendarControl"},
    {UIA_CheckBoxControlTypeId, "CheckBoxControl"},
    {UIA_ComboBoxControlTypeId, "ComboBoxControl"},
    {UIA_EditControlTypeId, "EditControl"},
    {UIA_HyperlinkControlTypeId, "HyperlinkControl"},
    {UIA_ImageControlTypeId, "ImageControl"},
    {UIA_ListItemControlTypeId, "ListItemControl"},
    {UIA_ListControlTypeId, "ListControl"},
    {UIA_MenuControlTypeId, "MenuControl"},
    {UIA_MenuBarControlTypeId, "MenuBarControl"},
    {UIA_MenuItemControlTypeId, "MenuItemControl"},
    {UIA_ProgressBarControlTypeId, "ProgressBarControl"},
    {UIA_RadioButtonControlTypeId, "RadioButtonControl"},
    {UIA_ScrollBarControlTypeId, "ScrollBarControl"},
    {UIA_SliderControlTypeId, "SliderControl"},
    {UIA_SpinnerControlTypeId, "SpinnerControl"},
    {UIA_StatusBarControlTypeId, "StatusBarControl"},
    {UIA_TabControlTypeId, "TabControl"},
    {UIA_TabItemControlTypeId, "TabItemControl"},
    {UIA_TextControlTypeId, "TextControl"},
    {UIA_ToolBarControlTypeId, "ToolBarControl"},
    {UIA_ToolTipControlTypeId, "ToolTipControl"},
    {UIA_TreeControlTypeId, "TreeControl"},
    {UIA_TreeItemControlTypeId, "TreeItemControl"},
    {UIA_CustomControlTypeId, "CustomControl"},
    {UIA_GroupControlTypeId, "GroupControl"},
    {UIA_ThumbControlTypeId, "ThumbControl"},
    {UIA_DataGridControlTypeId, "DataGridControl"},
    {UIA_DataItemControlTypeId, "DataItemControl"},
    {UIA_DocumentControlTypeId, "DocumentControl"},
    {UIA_SplitButtonControlTypeId, "SplitButtonControl"},
    {UIA_WindowControlTypeId, "WindowControl"},
    {UIA_PaneControlTypeId, "PaneControl"},
    {UIA_HeaderControlTypeId, "HeaderControl"},
    {UIA_HeaderItemControlTypeId, "HeaderItemControl"},
    {UIA_TableControlTypeId, "TableControl"},
    {UIA_TitleBarControlTypeId, "TitleBarControl"},
    {UIA_SeparatorControlTypeId, "SeparatorControl"},
    {UIA_SemanticZoomControlTypeId, "SemanticZoomControl"},
    {UIA_AppBarControlTypeId, "AppBarControl"},
};

std::string control_type_name(CONTROLTYPEID id) {
  for (const auto& c : kControlTypes) {
    if (c.id == id) return c.name;
  }
  return "CustomControl";
}

bool control_type_id(const std::string& name, CONTROLTYPEID* id) {
  for (const auto& c : kControlTypes) {
    if (name == c.name) {
      *id = c.id;
      return true;
    }
  }
  return false;
}

// The client and its walker, shared by every element it made.
struct Client {
  ComPtr<IUIAutomation> automation;
  ComPtr<IUIAutomationTreeWalker> walker;
};

class UiaElement final : public UiElement {
 public:
  UiaElement(std::shared_ptr<Client> client, IUIAutomationElement* e)
      : client_(std::move(client)), e_(e) {}

  IUIAutomationElement* raw() const { return e_.get(); }

  std::string name() override {
    join_apartment();
    Bstr b;
    check(e_->get_CurrentName(b.out()), "Name");
    return bstr_text(b);
  }

  std::string control_type() override {
    join_apartment();
    CONTROLTYPEID id = 0;
    check(e_->get_CurrentControlType(&id), "ControlType");
    return control_type_name(id);
  }

  std::string automation_id() override {
    join_apartment();
    Bstr b;
    check(e_->get_CurrentAutomationId(b.out()), "AutomationId");
    return bstr_text(b);
  }

  std::string class_name() override {
    join_apartment();
    Bstr b;
    check(e_->get_CurrentClassName(b.out()), "ClassName");
    return bstr_text(b);
  }

  std::optional<UiRect> rect() override {
    join_apartment();
    RECT r{};
    HRESULT hr = e_->get_CurrentBoundingRectangle(&r);
    if (hr == kElementNotAvailable) fail(hr, "BoundingRectangle");
    if (FAILED(hr)) return std::nullopt;
    return UiRect{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
                  static_cast<int>(r.bottom)};
  }

  bool enabled() override {
    join_apartment();
    BOOL on = TRUE;
    HRESULT hr = e_->get_CurrentIsEnabled(&on);
    if (hr == kElementNotAvailable) fail(hr, "IsEnabled");
    return FAILED(hr) || on != FALSE;
  }

  std::vector<std::shared_ptr<UiElement>> children() override {
    join_apartment();
    std::vector<std::shared_ptr<UiElement>> out;
    IUIAutomationElement* child = nullptr;
    check(client_->walker->GetFirstChildElement(e_.get(), &child), "GetFirstChildElement");
    while (child && static_cast<int>(out.size()) < kMaxChildren) {
      auto element = std::make_shared<UiaElement>(client_, child);
      out.push_back(element);
      child = nullptr;
      check(client_->walker->GetNextSiblingElement(element->raw(), &child),
            "GetNextSiblingElement");
    }
    if (child) child->Release();
    return out;
  }

  std::shared_ptr<UiElement> parent() override {
    join_apartment();
    IUIAutomationElement* p = nullptr;
    check(client_->walker->GetParentElement(e_.get(), &p), "GetParentElement");
    if (!p) return nullptr;
    return std::make_shared<UiaElement>(client_, p);
  }

  bool same_as(UiElement& other) override {
    join_apartment();
    auto* o = dynamic_cast<UiaElement*>(&other);
    if (!o) return false;
    BOOL same = FALSE;
    check(client_->automation->CompareElements(e_.get(), o->e_.get(), &same), "CompareElements");
    return same != FALSE;
  }

  void set_focus() override {
    join_apartment();
    check(e_->SetFocus(), "SetFocus");
  }

  void activate_window() override {
    join_apartment();
    HWND hwnd = window_handle();
    if (!hwnd) throw UiAutomationError("La ventana no tiene un identificador nativo");
    hwnd = GetAncestor(hwnd, GA_ROOT);
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    if (!SetForegroundWindow(hwnd)) {
      // Windows lets only the foreground thread pass the foreground on: join its input.
      DWORD ours = GetCurrentThreadId();
      DWORD theirs = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
      if (theirs && theirs != ours) AttachThreadInput(ours, theirs, TRUE);
      BringWindowToTop(hwnd);
      SetForegroundWindow(hwnd);
      if (theirs && theirs != ours) AttachThreadInput(ours, theirs, FALSE);
    }
    if (GetForegroundWindow() != hwnd) {
      throw UiAutomationError("Windows no dejo traer la ventana al frente");
    }
  }

 private:
  // The native handle of this element or of the nearest ancestor that has one.
  HWND window_handle() {
    ComPtr<IUIAutomationElement> at(e_);
    for (int depth = 0; at && depth < 64; ++depth) {
      UIA_HWND h = nullptr;
      check(at->get_CurrentNativeWindowHandle(&h), "NativeWindowHandle");
      if (h) return static_cast<HWND>(h);
      IUIAutomationElement* p = nullptr;
      check(client_->walker->GetParentElement(at.get(), &p), "GetParentElement");
      at.attach(p);
    }
    return nullptr;
  }

  friend class NativeUiAutomation;
  std::shared_ptr<Client> client_;
  ComPtr<IUIAutomationElement> e_;
};

class NativeUiAutomation final : public UiAutomation {
 public:
  std::shared_ptr<UiElement> root() override {
    auto c = client();
    IUIAutomationElement* e = nullptr;
    check(c->automation->GetRootElement(&e), "GetRootElement");
    return std::make_shared<UiaElement>(c, e);
  }

  std::vector<std::shared_ptr<UiElement>> top_level_windows() override { return root()->children(); }

  std::shared_ptr<UiElement> foreground_element() override {
    auto c = client();
    HWND hwnd = GetForegroundWindow();
    if (!hwnd) return nullptr;
    IUIAutomationElement* e = nullptr;
    if (FAILED(c->automation->ElementFromHandle(hwnd, &e)) || !e) return nullptr;
    return std::make_shared<UiaElement>(c, e);
  }

  std::shared_ptr<UiElement> find_first_named(UiElement& under,
                                              const std::optional<std::string>& control_type,
                                              const std::string& name) override {
    auto c = client();
    auto* from = dynamic_cast<UiaElement*>(&under);
    if (!from) return nullptr;
    CONTROLTYPEID type = 0;
    if (control_type && !control_type_id(*control_type, &type)) return nullptr;

    Bstr text(widen(name));
    VARIANT name_value;
    VariantInit(&name_value);
    name_value.vt = VT_BSTR;
    name_value.bstrVal = text.get();
    ComPtr<IUIAutomationCondition> by_name;
    check(c->automation->CreatePropertyCondition(UIA_NamePropertyId, name_value, by_name.out()),
          "CreatePropertyCondition");
    ComPtr<IUIAutomationCondition> condition(by_name);
    if (control_type) {
      VARIANT type_value;
      VariantInit(&type_value);
      type_value.vt = VT_I4;
      type_value.lVal = type;
      ComPtr<IUIAutomationCondition> by_type;
      check(c->automation->CreatePropertyCondition(UIA_ControlTypePropertyId, type_value,
                                                    by_type.out()),
            "CreatePropertyCondition");
      check(c->automation->CreateAndCondition(by_name.get(), by_type.get(), condition.out()),
            "CreateAndCondition");
    }
    IUIAutomationElement* found = nullptr;
    check(from->raw()->FindFirst(TreeScope_Descendants, condition.get(), &found), "FindFirst");
    if (!found) return nullptr;
    return std::make_shared<UiaElement>(c, found);
  }

 private:
  // Created on first use, on whichever thread asks first.
  std::shared_ptr<Client> client() {
    join_apartment();
    std::lock_guard lock(mu_);
    if (!client_) {
      auto c = std::make_shared<Client>();
      HRESULT hr = CoCreateInstance(__uuidof(CUIAutomation), nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(IUIAutomation),
                                    reinterpret_cast<void**>(c->automation.out()));
      if (FAILED(hr) || !c->automation) {
        fail(hr, "CoCreateInstance(CUIAutomation)");
      }
      check(c->automation->get_ControlViewWalker(c->walker.out()), "ControlViewWalker");
      client_ = std::move(c);
    }
    return client_;
  }

  std::mutex mu_;
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<UiAutomation> make_native_ui_automation() {
  return std::make_shared<NativeUiAutomation>();
}

}  // namespace tavro_agent::platform
