// The clipboard on macOS: the general pasteboard's plain text.
#import <AppKit/AppKit.h>

#include <mutex>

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
      NSString* s = [[NSString alloc] initWithBytes:text.data()
                                             length:text.size()
                                           encoding:NSUTF8StringEncoding];
      if (!pb || !s) return false;
      [pb clearContents];
      return [pb setString:s forType:NSPasteboardTypeString] == YES;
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
