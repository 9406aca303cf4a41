// The macOS accessibility (AX) interfaces and the workspace's running applications. Written
// for manual reference counting or ARC alike: only autoreleased Objective-C objects, and every
// CoreFoundation object owned by a CFRef or an element.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "tavro_agent/platform/accessibility_native.h"
#include "tavro_agent/platform/mac/cf_ref.h"

namespace tavro_agent::platform {
namespace {

using mac::CFRef;

// An application that does not answer within this is a failed read, not a hung tool.
constexpr float kMessagingTimeout = 2.0f;

class MacAxElement final : public AxElement {
 public:
  explicit MacAxElement(AXUIElementRef ref) : ref_(ref) {}  // takes the reference over
  ~MacAxElement() override {
    if (ref_) CFRelease(ref_);
  }
  AXUIElementRef ref() const { return ref_; }

 private:
  AXUIElementRef ref_;
};

AXUIElementRef ref_of(AxElement& e) { return static_cast<MacAxElement&>(e).ref(); }

CFRef<CFStringRef> cf_string(std::string_view s) {
  return CFRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                    reinterpret_cast<const UInt8*>(s.data()),
                                                    static_cast<CFIndex>(s.size()),
                                                    kCFStringEncodingUTF8, false));
}

std::string utf8(CFStringRef s) {
  if (!s) return "";
  if (const char* fast = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return fast;
  CFIndex length = CFStringGetLength(s);
  CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) return "";
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string number_text(CFNumberRef n) {
  double d = 0;
  CFNumberGetValue(n, kCFNumberDoubleType, &d);
  char buf[64];
  if (std::floor(d) == d && std::fabs(d) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", d);
  } else {
    std::snprintf(buf, sizeof buf, "%g", d);
  }
  return buf;
}

// A value as text: strings as they are, numbers and flags in their usual form, anything else
// (AXValue points and sizes among them) in its own description.
std::string value_text(CFTypeRef v) {
  CFTypeID type = CFGetTypeID(v);
  if (type == CFStringGetTypeID()) return utf8(static_cast<CFStringRef>(v));
  if (type == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? "true" : "false";
  }
  if (type == CFNumberGetTypeID()) return number_text(static_cast<CFNumberRef>(v));
  CFRef<CFStringRef> description(CFCopyDescription(v));
  return utf8(description.ref);
}

// Without the user's permission every AX call fails: say so instead of finding nothing.
void require_trust() {
  if (!AXIsProcessTrusted()) {
    throw UiAutomationError(
        "Accesibilidad no permitida: concede a esta aplicacion el permiso de Accesibilidad en "
        "Ajustes del Sistema > Privacidad y seguridad");
  }
}

class NativeMacAccessibility final : public MacAccessibility {
 public:
  std::vector<RunningApp> running_applications() override {
    std::lock_guard lock(mu_);
    std::vector<RunningApp> out;
    @autoreleasepool {
      for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications]) {
        RunningApp r;
        NSString* name = [app localizedName];
        const char* text = name ? [name UTF8String] : nullptr;
        r.name = text ? text : "";
        r.pid = static_cast<int>([app processIdentifier]);
        r.active = [app isActive] == YES;
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  std::shared_ptr<AxElement> application_element(int pid) override {
    require_trust();
    AXUIElementRef app = AXUIElementCreateApplication(static_cast<pid_t>(pid));
    if (!app) throw UiAutomationError("No se pudo abrir la aplicacion " + std::to_string(pid));
    AXUIElementSetMessagingTimeout(app, kMessagingTimeout);
    return std::make_shared<MacAxElement>(app);
  }

  std::optional<std::string> attribute(AxElement& e, std::string_view name) override {
    CFRef<CFStringRef> attr = cf_string(name);
    CFTypeRef value = nullptr;
    AXError err = AXUIElementCopyAttributeValue(ref_of(e), attr.ref, &value);
    if (err != kAXErrorSuccess || !value) {
      if (value) CFRelease(value);
      return std::nullopt;
    }
    CFRef<CFTypeRef> owned(value);
    return value_text(value);
  }

  std::optional<AxFrame> frame(AxElement& e) override {
    CFTypeRef position = nullptr, size = nullptr;
    AXError p = AXUIElementCopyAttributeValue(ref_of(e), kAXPositionAttribute, &position);
    CFRef<CFTypeRef> owned_position(position);
    AXError s = AXUIElementCopyAttributeValue(ref_of(e), kAXSizeAttribute, &size);
    CFRef<CFTypeRef> owned_size(size);
    if (p != kAXErrorSuccess || s != kAXErrorSuccess || !position || !size ||
        CFGetTypeID(position) != AXValueGetTypeID() || CFGetTypeID(size) != AXValueGetTypeID()) {
      return std::nullopt;
    }
    CGPoint point{};
    CGSize extent{};
    if (!AXValueGetValue(static_cast<AXValueRef>(position), kAXValueTypeCGPoint, &point) ||
        !AXValueGetValue(static_cast<AXValueRef>(size), kAXValueTypeCGSize, &extent)) {
      return std::nullopt;
    }
    return AxFrame{point.x, point.y, extent.width, extent.height};
  }

  std::vector<std::shared_ptr<AxElement>> children(AxElement& e) override {
    std::vector<std::shared_ptr<AxElement>> out;
    CFTypeRef value = nullptr;
    AXError err = AXUIElementCopyAttributeValue(ref_of(e), kAXChildrenAttribute, &value);
    CFRef<CFTypeRef> owned(value);
    if (err != kAXErrorSuccess || !value || CFGetTypeID(value) != CFArrayGetTypeID()) return out;
    auto array = static_cast<CFArrayRef>(value);
    CFIndex count = CFArrayGetCount(array);
    for (CFIndex i = 0; i < count; ++i) {
      auto child = static_cast<AXUIElementRef>(const_cast<void*>(CFArrayGetValueAtIndex(array, i)));
      if (!child || CFGetTypeID(child) != AXUIElementGetTypeID()) continue;
      CFRetain(child);
      out.push_back(std::make_shared<MacAxElement>(child));
    }
    return out;
  }

  bool press(AxElement& e) override {
    return AXUIElementPerformAction(ref_of(e), kAXPressAction) == kAXErrorSuccess;
  }

  bool set_value(AxElement& e, std::string_view text) override {
    CFRef<CFStringRef> value = cf_string(text);
    if (!value.ref) return false;
    return AXUIElementSetAttributeValue(ref_of(e), kAXValueAttribute, value.ref) ==
           kAXErrorSuccess;
  }

  bool activate(int pid) override {
    std::lock_guard lock(mu_);
    @autoreleasepool {
      NSRunningApplication* app =
          [NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)];
      if (!app) return false;
      // Deprecated in macOS 14 for a cooperative activation, which would not bring the
      // application forward from an agent in the background.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
      return [app activateWithOptions:NSApplicationActivateIgnoringOtherApps] == YES;
#pragma clang diagnostic pop
    }
  }

 private:
  std::mutex mu_;  // the workspace's lists, one caller at a time
};

}  // namespace

std::shared_ptr<MacAccessibility> make_native_mac_accessibility() {
  return std::make_shared<NativeMacAccessibility>();
}

}  // namespace tavro_agent::platform
