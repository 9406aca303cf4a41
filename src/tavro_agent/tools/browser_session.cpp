#include "tavro_agent/tools/browser_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "tavro_agent/base/exit_hooks.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/child_process.h"
#include "tavro_agent/platform/loopback_port.h"
#include "tavro_agent/platform/process_id.h"
#include "tavro_agent/tools/browser_locate.h"
#include "tavro_agent/tools/browser_scripts.h"

namespace tavro_agent::tools::browser {
namespace fs = std::filesystem;
namespace wd = net::webdriver;
using namespace std::chrono_literals;

class BrowserSession {
 public:
  std::mutex mu;                       // the driver lock
  std::unique_ptr<wd::Client> client;  // under mu; set only while a session is open
  // The driver's process tree: also reached by the exit hook, which never takes `mu`.
  std::mutex tree_mu;
  std::unique_ptr<platform::ChildProcess> tree;
  bool exiting = false;  // under tree_mu
};

namespace {

constexpr auto kDriverStartLimit = 20s;
constexpr int kDriverStartAttempts = 3;
constexpr auto kCloseGrace = 2s;

BrowserSession& session() {
  // Never destroyed: the exit hook may run after static destructors have begun.
  static auto* s = new BrowserSession();
  return *s;
}

std::shared_ptr<spdlog::logger> log() { return base::logger("browser"); }

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no hay aleatoriedad del sistema para proteger el navegador");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

/// Creates `dir` with its parents, readable by its owner only (the profile holds the agent's
/// logins). False, logged, when that fails.
bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log()->warn("Could not prepare the browser profile folder {}: {}", dir.string(), ec.message());
    return false;
  }
  return true;
}

Json capabilities(const BrowserInstall& install, bool headless, const fs::path& profile) {
  Json args = Json::array();
  if (headless) args.push_back("--headless=new");
  args.push_back("--user-data-dir=" + profile.string());
  args.push_back("--window-size=1366,820");
  args.push_back("--no-sandbox");
  args.push_back("--disable-dev-shm-usage");
  args.push_back("--disable-blink-features=AutomationControlled");
  args.push_back("--log-level=3");
  Json chrome = Json::object();
  chrome["binary"] = install.chrome;
  chrome["args"] = std::move(args);
  chrome["excludeSwitches"] = Json::array({"enable-logging"});
  Json caps = Json::object();
  caps["goog:chromeOptions"] = std::move(chrome);
  caps["pageLoadStrategy"] = "eager";
  return caps;
}

struct Driver {
  std::unique_ptr<platform::ChildProcess> tree;
  std::unique_ptr<wd::Client> client;
};

/// Starts chromedriver on a loopback port of our choosing, behind a random URL base so that
/// no other local program can drive the agent's browser. A port another program took in
/// between makes the driver exit at once: then another port is tried.
Driver start_driver(const BrowserInstall& install) {
  const fs::path output = APP_DIR() / "chromedriver.log";
  for (int attempt = 1; attempt <= kDriverStartAttempts; ++attempt) {
    std::string port = std::to_string(platform::free_loopback_port());
    std::string base = random_hex(16);
    Driver d;
    d.tree = platform::ChildProcess::start(
        {install.driver, "--port=" + port, "--url-base=/" + base}, output);
    d.client = std::make_unique<wd::Client>("http://127.0.0.1:" + port + "/" + base);
    auto deadline = std::chrono::steady_clock::now() + kDriverStartLimit;
    while (d.tree->running() && std::chrono::steady_clock::now() < deadline) {
      if (d.client->ready(1s)) return d;
      std::this_thread::sleep_for(100ms);
    }
    bool ended = !d.tree->running();
    d.tree->end_tree(1s);
    if (!ended) {
      throw std::runtime_error("chromedriver no respondio en " +
                               std::to_string(kDriverStartLimit.count()) + " s; detalles en " +
                               output.string());
    }
    log()->warn("chromedriver ended while starting on port {} (attempt {})", port, attempt);
  }
  throw std::runtime_error("chromedriver termino al arrancar " +
                           std::to_string(kDriverStartAttempts) + " veces; detalles en " +
                           output.string());
}

/// One round trip; a page's open alert() is dismissed by it and means alive.
bool alive(wd::Client& c) {
  try {
    c.current_url();
    return true;
  } catch (const wd::WebDriverError& e) {
    return e.code() == "unexpected alert open";
  } catch (...) {
    return false;
  }
}

void end_tree(BrowserSession& s, std::chrono::milliseconds grace) {
  std::lock_guard lock(s.tree_mu);
  if (s.tree) s.tree->end_tree(grace);
  s.tree.reset();
}

/// Quits the session (failures ignored) and ends the whole tree: a killed driver leaves its
/// Chrome running, holding the shared profile.
void drop(BrowserSession& s) {
  if (s.client) {
    try {
      s.client->delete_session();
    } catch (...) {
    }
    s.client.reset();
  }
  end_tree(s, kCloseGrace);
}

void ensure_driver(BrowserSession& s, bool headless) {
  if (s.client) {
    if (alive(*s.client)) return;
    log()->warn("Chrome session dead; recreating driver");
    drop(s);
  }
  // An orphaned tree (a start that failed half-way) never outlives a new start.
  end_tree(s, kCloseGrace);
  if (!headless && base::current_os() == base::Os::Linux && !std::getenv("DISPLAY") &&
      !std::getenv("WAYLAND_DISPLAY")) {
    throw std::runtime_error(
        "no hay pantalla para un Chrome visible (DISPLAY sin definir); usa headless=true");
  }
  BrowserInstall install = locate_browser(base::current_os());
  make_private_dir(profile_dir());
  Driver d = start_driver(install);
  try {
    try {
      d.client->new_session(capabilities(install, headless, profile_dir()));
    } catch (const std::exception& e) {
      log()->warn("Chrome start failed on shared profile ({}); using temp profile", e.what());
      fs::path tmp =
          APP_DIR() / ("browser_profile_tmp_" + std::to_string(platform::current_process_id()));
      make_private_dir(tmp);
      d.client->new_session(capabilities(install, headless, tmp));
    }
    d.client->set_page_load_timeout(30s);
  } catch (...) {
    if (d.client->has_session()) {
      try {
        d.client->delete_session();
      } catch (...) {
      }
    }
    d.tree->end_tree(kCloseGrace);
    throw;
  }
  {
    std::lock_guard lock(s.tree_mu);
    if (s.exiting) {
      d.tree->end_tree(kCloseGrace);
      throw std::runtime_error("el agente se esta cerrando");
    }
    s.tree = std::move(d.tree);
  }
  s.client = std::move(d.client);
  static std::once_flag hook;
  std::call_once(hook, [] { base::add_exit_hook(end_at_exit); });
  log()->info("Chrome driver started (headless={})", headless ? "true" : "false");
}

Json page_result(const std::string& url, const std::string& title) {
  Json r = Json::object();
  r["success"] = true;
  r["url"] = url;
  r["title"] = title;
  return r;
}

/// The load ran into the page-load timeout. Chromium keeps the old document (and its URL)
/// when the new one never committed, so the document's marker, not the URL, tells.
Json after_timeout(wd::Client& c, const std::string& url, const std::string& marker) {
  try {
    c.execute("window.stop();");
  } catch (...) {
  }
  std::string current = url, title;
  try {
    current = c.current_url();
    title = c.title();
  } catch (...) {
    current = url;
    title = "";
  }
  bool same_document = false;
  if (!marker.empty()) {
    try {
      same_document = c.execute("return document.__radaduv_nav__ === arguments[0];",
                                Json::array({marker})) == Json(true);
    } catch (...) {
    }
  }
  if (same_document || current.empty() || current == "about:blank" || current == "data:,")
    return failure("timeout cargando " + url + " (la pagina no respondio)");
  Json r = page_result(current, title);
  r["note"] =
      "La pagina tardo mas del timeout en terminar de cargar; se detuvo la carga. El DOM ya es "
      "navegable: usa browser_annotate / browser_read_page normalmente.";
  return r;
}

Json do_navigate(Held& held, wd::Client& c, const std::string& url) {
  std::string marker = random_hex(8);
  try {
    c.execute("document.__radaduv_nav__ = arguments[0];", Json::array({marker}));
  } catch (...) {
    marker.clear();  // then only the URL can tell
  }
  try {
    c.navigate(url);
  } catch (const wd::WebDriverError& e) {
    if (e.code() != "timeout") throw;
    return after_timeout(c, url, marker);
  }
  dismiss_cookies(held);
  return page_result(c.current_url(), c.title());
}

Json open_and_navigate(const std::string& raw_url, bool headless, std::optional<int> timeout) {
  auto url = complete_url(raw_url);
  if (!url) return failure("url vacia");
  try {
    Held held = hold();
    BrowserSession& s = session();
    ensure_driver(s, headless);
    if (timeout)
      s.client->set_page_load_timeout(std::chrono::seconds(std::clamp(*timeout, 5, 120)));
    return do_navigate(held, *s.client, *url);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

Json browser_open(std::string url, bool headless, int timeout) {
  return open_and_navigate(url, headless, timeout);
}

Json browser_navigate(std::string url) { return open_and_navigate(url, true, std::nullopt); }

Json browser_close() {
  Held held = hold();
  BrowserSession& s = session();
  if (!s.client) {
    Json r = Json::object();
    r["success"] = true;
    r["note"] = "no habia sesion";
    return r;
  }
  drop(s);
  Json r = Json::object();
  r["success"] = true;
  return r;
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

std::string dismiss_cookies(Held& held) {
  wd::Client* c = held.driver();
  if (!c) return "";
  try {
    Json r = c->execute(std::string(scripts::dismiss_cookies));
    return r.is_string() ? r.get<std::string>() : "";
  } catch (...) {
    return "";
  }
}

void end_at_exit() {
  BrowserSession& s = session();
  // Ending the tree outright loses what Chrome has not written yet (the cookies of the last
  // minutes: its network process dies with the rest). So when no tool holds the lock, the
  // session is quit first, as browser_close does, for a bounded time; a running tool is never
  // waited for.
  std::unique_lock tool_lock(s.mu, std::try_to_lock);
  std::thread quit;
  if (tool_lock.owns_lock() && s.client && s.client->has_session()) {
    auto done = std::make_shared<std::promise<void>>();
    auto quitted = done->get_future();
    quit = std::thread([&s, done] {
      try {
        s.client->delete_session();
      } catch (...) {
      }
      done->set_value();
    });
    quitted.wait_for(kCloseGrace + 1s);
  }
  {
    std::lock_guard lock(s.tree_mu);
    s.exiting = true;
    // The client stays: a tool still running may hold it; its calls fail once the tree is gone.
    if (s.tree) s.tree->end_tree(kCloseGrace);
  }
  // A quit still waiting has lost its driver now and returns.
  if (quit.joinable()) quit.join();
}

std::vector<ToolRow> session_rows() {
  make_private_dir(profile_dir());
  return {
      tool_row("browser_open", false, "Abrir o reusar Chrome y navegar a una URL", &browser_open,
               {required("url"), optional("headless", false), optional("timeout", 30)}),
      tool_row("browser_navigate", false, "Cambiar de URL en el navegador activo",
               &browser_navigate, {required("url")}),
      tool_row("browser_close", false, "Cerrar la sesion del navegador", &browser_close, {}),
  };
}

}  // namespace tavro_agent::tools::browser
