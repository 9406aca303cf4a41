#pragma once
/// The process's one browser (Chrome through a local chromedriver), shared by the
/// conversation's and the operators' tool calls. One non-recursive lock is held for the whole
/// of each browser tool; code that runs under it receives the held lock (Held) instead of
/// taking it again. The session tools (open, navigate, close) live here.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/net/webdriver.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::browser {

class BrowserSession;

/// The driver lock, held: what tools and the helpers that run under the lock receive.
class Held {
 public:
  /// The open browser's client, or nullptr when none is open.
  net::webdriver::Client* driver() const;

 private:
  friend Held hold();
  Held(BrowserSession& s, std::unique_lock<std::mutex> lock);
  BrowserSession* session_;
  std::unique_lock<std::mutex> lock_;
};

/// Takes the driver lock, blocking while another browser tool runs.
Held hold();

/// {"success": false, "error": "browser no esta abierto"}.
Json not_open();

/// APP_DIR / "browser_profile".
std::filesystem::path profile_dir();

/// The URL the navigation tools open: blanks trimmed, "https://" put in front unless it
/// begins with http:// or https:// (in any case); nothing for a blank URL ("url vacia").
std::optional<std::string> complete_url(const std::string& url);

/// Under the lock: clicks a cookie-consent button when one shows. Best effort: the outcome
/// is not reported and nothing throws. Returns the script's answer ("cmp:...", "text:...")
/// or "" (tests).
std::string dismiss_cookies(Held& held);

/// Ends the browser's process tree without waiting for the lock (the exit hook): when no tool
/// holds the lock the session is quit first, so Chrome saves its profile; then the tree ends
/// (a few seconds at most).
void end_at_exit();

/// The session tools: browser_open, browser_navigate, browser_close.
std::vector<ToolRow> session_rows();

}  // namespace tavro_agent::tools::browser
