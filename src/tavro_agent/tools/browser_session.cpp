#include "tavro_agent/tools/browser_session.h"

#include <memory>
#include <system_error>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"

namespace tavro_agent::tools::browser {
namespace fs = std::filesystem;

class BrowserSession {
 public:
  std::mutex mu;  // the driver lock
  std::unique_ptr<net::webdriver::Client> client;
};

namespace {

BrowserSession& session() {
  // Never destroyed: the exit hook may run after static destructors have begun.
  static auto* s = new BrowserSession();
  return *s;
}

}  // namespace

Held::Held(BrowserSession& s, std::unique_lock<std::mutex> lock)
    : session_(&s), lock_(std::move(lock)) {}

net::webdriver::Client* Held::driver() const { return session_->client.get(); }

Held hold() {
  BrowserSession& s = session();
  return Held(s, std::unique_lock<std::mutex>(s.mu));
}

Json not_open() { return failure("browser no esta abierto"); }

fs::path profile_dir() { return APP_DIR() / "browser_profile"; }

std::optional<std::string> complete_url(const std::string& url) {
  std::string u = base::trim(url);
  if (u.empty()) return std::nullopt;
  std::string lower = base::to_lower(u.substr(0, 8));
  if (base::starts_with(lower, "http://") || base::starts_with(lower, "https://")) return u;
  return "https://" + u;
}

std::vector<ToolRow> session_rows() { return {}; }

}  // namespace tavro_agent::tools::browser
