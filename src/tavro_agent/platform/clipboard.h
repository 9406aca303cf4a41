#pragma once
/// The system clipboard's text, usable from any thread and without a window or Qt (the
/// headless agent has neither). Linux: an X selection owner of our own, served by its own
/// thread; Windows: the clipboard API with a message-only window; macOS: NSPasteboard.

#include <optional>
#include <string>

namespace tavro_agent::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// The clipboard's text as UTF-8; "" when it holds no text; nullopt when it cannot be read
  /// (no display, another program never answered within the time limit).
  virtual std::optional<std::string> read_text() = 0;
  /// Makes `text` the clipboard's content; false when that failed.
  virtual bool write_text(const std::string& text) = 0;
};

/// The process's clipboard (thread-safe); opened on first use.
Clipboard& system_clipboard();

/// While alive, system_clipboard() is `replacement` (tests).
class ScopedClipboardForTesting {
 public:
  explicit ScopedClipboardForTesting(Clipboard& replacement);
  ~ScopedClipboardForTesting();
  ScopedClipboardForTesting(const ScopedClipboardForTesting&) = delete;
  ScopedClipboardForTesting& operator=(const ScopedClipboardForTesting&) = delete;

 private:
  Clipboard* previous_;
};

}  // namespace tavro_agent::platform
