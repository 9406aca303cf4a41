// The clipboard on macOS: the general pasteboard's plain text.
#import <AppKit/AppKit.h>

#include <mutex>

#include "tavro_agent/platform/mac/cf_ref.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

class PasteboardClipboard : public Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mu_);
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      if (!pb) return std::nullopt;
      NSString* s = [pb stringForType:NSPasteboardTypeString];
      if (!s) return std::string();
      const char* utf8 = [s UTF8String];
      return std::string(utf8 ? utf8 : "");
    }
  }

  bool write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      // Owned through CoreFoundation, so it is released whether or not the unit is built
      // with ARC.
      mac::CFRef<CFStringRef> s(CFStringCreateWithBytes(
          kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
          static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
      if (!pb || !s.ref) return false;
      [pb clearContents];
      return [pb setString:(__bridge NSString*)s.ref forType:NSPasteboardTypeString] == YES;
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

Clipboard& native_clipboard() {
  static PasteboardClipboard clipboard;
  return clipboard;
}

}  // namespace tavro_agent::platform
