// The WebDriver client against Debian's chromedriver and a headless Chromium, on pages of the
// test page server. One driver and one browser serve the whole binary: starting them takes
// seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "support/loopback.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/base64.h"
#include "tavro_agent/net/webdriver.h"

// The process's environment, handed unchanged to the spawned chromedriver.
extern char** environ;

namespace tavro_agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace net::webdriver;
using base::Json;

// Looks for an executable called `name` in each colon-separated directory of PATH (or /usr/bin and
// /bin when PATH is unset) and returns the first full path, or an empty string. With PATH "/a:/b"
// the loop tries "/a/name" (start 0, end 2), then "/b/name" (start 3, end 5), and stops at start
// 6; the `<=` still gives a trailing colon one last, empty directory.
std::string on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// chromedriver in a process group of its own (the browser it starts joins it), its output in
// a file; killed with the group.
class Chromedriver {
 public:
  // Throws when chromedriver is not found or never answers. Each of up to three attempts takes a
  // fresh free loopback port and a random URL base, starts the driver, and polls it for up to 20
  // seconds. A driver that exits early ends that wait at once; its group is killed and the next
  // attempt begins. All attempts append to the same log.
  explicit Chromedriver(const fs::path& log) {
    const std::string exe = on_search_path("chromedriver");
    if (exe.empty()) throw std::runtime_error("chromedriver is not on the search path");
    std::random_device rd;
    // Another program may take the free port before the driver binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string port = std::to_string(free_loopback_port());
      // Every request, including the readiness check, goes under this base path, so only a driver
      // started with the same base answers it.
      const std::string base = "/wd" + std::to_string(rd());
      spawn({exe, "--port=" + port, "--url-base=" + base}, log);
      url_ = "http://127.0.0.1:" + port + base;
      Client probe(url_);
      auto end = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < end && alive()) {
        // Each readiness request may take one second; the loop sleeps 50 ms between requests.
        if (probe.ready(1s)) return;
        std::this_thread::sleep_for(50ms);
      }
      kill_group();
    }
    throw std::runtime_error("chromedriver did not start; see " + log.string());
  }
  ~Chromedriver() { kill_group(); }
  const std::string& url() const { return url_; }

 private:
  // Starts the driver with stdin from /dev/null and stdout and stderr appended to the log, created
  // with mode 0600. SETPGROUP with group 0 makes the child lead a new group whose id is its pid,
  // which lets kill_group reach the browser as well. posix_spawn does no PATH search, so args[0]
  // must be a full path.
  void spawn(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("chromedriver could not be started");
  }
  // waitpid returns 0 while the child runs; any other result means it has exited and been reaped.
  bool alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGKILL goes to the whole group (the negative pid), the leader is reaped, and pid_ becomes -1
  // so a later call, such as the destructor's, does nothing.
  void kill_group() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string url_;
};

// The submit handler copies the first field's value into the title and returns false, so
// submitting does not navigate and the test reads the result from the title. Once the entity is
// decoded, the first input's id is a"b\c. The page also has a disabled field, a hidden span, two
// p.item matches and a button that opens an alert.
const char* kFormPage = R"html(<!doctype html><html><head><title>Formulario</title></head><body>
<form onsubmit="document.title = 'enviado:' + this.elements[0].value; return false;">
  <input id="a&quot;b\c" value="viejo">
  <input id="off" disabled>
  <span id="hidden" style="display:none">oculto</span>
  <button type="submit">Enviar</button>
</form>
<button id="go" onclick="document.title = 'pulsado'">Pulsar</button>
<p class="item">uno</p><p class="item">dos</p>
<button id="alert" onclick="alert('hola')">Avisar</button>
</body></html>)html";

// Everything the tests share: a page server with fixed routes, one driver, one client and one
// browser session. Members are destroyed in reverse order, so dir outlives pages and driver.
struct Browser {
  TempDir dir;
  PageServer pages;
  std::unique_ptr<Chromedriver> driver;
  std::unique_ptr<Client> client;

  // Routes are registered before the browser starts. The Chromium binary is named only when one is
  // found on PATH; otherwise chromedriver chooses its own. With pageLoadStrategy "eager",
  // navigation returns once the document is parsed rather than after every subresource has loaded.
  Browser() {
    pages.page("/form", kFormPage);
    pages.page("/a", "<!doctype html><title>A</title><p>a</p>");
    pages.page("/b", "<!doctype html><title>B</title><p>b</p>");
    pages.never_answer("/hang");
    driver = std::make_unique<Chromedriver>(dir / "chromedriver.log");
    client = std::make_unique<Client>(driver->url());
    Json options = {{"args",
                     {"--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                      "--window-size=1366,820", "--user-data-dir=" + (dir / "profile").string()}}};
    if (auto chromium = on_search_path("chromium"); !chromium.empty()) options["binary"] = chromium;
    client->new_session({{"browserName", "chrome"},
                         {"pageLoadStrategy", "eager"},
                         {"goog:chromeOptions", options}});
    client->set_page_load_timeout(30s);
  }
  // A failed session delete is ignored, so the driver is still killed and the temporary folder
  // still removed.
  ~Browser() {
    try {
      client->delete_session();
    } catch (const std::exception&) {
    }
    driver.reset();  // before the profile folder goes
  }
};

Browser* browser = nullptr;
std::string browser_error;

class BrowserEnvironment : public ::testing::Environment {
 public:
  // A failed start is kept in browser_error rather than thrown, so each test fails in its own
  // SetUp with that message.
  void SetUp() override {
    try {
      browser = new Browser();
    } catch (const std::exception& e) {
      browser_error = e.what();
    }
  }
  // Deleting a null pointer is a no-op, so this also runs after a failed start.
  void TearDown() override {
    delete browser;
    browser = nullptr;
  }
};
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);

class WebDriverChromium : public ::testing::Test {
 protected:
  // All tests use this one session, so the page, timeouts and alerts one test leaves behind are
  // what the next one starts with.
  void SetUp() override { ASSERT_NE(browser, nullptr) << "no browser: " << browser_error; }
  Client& c() { return *browser->client; }
  PageServer& pages() { return browser->pages; }
};

TEST_F(WebDriverChromium, NavigatesFindsByEveryStrategyAndActsOnElements) {
  const std::string url = pages().url("/form");
  c().navigate(url);
  EXPECT_EQ(c().current_url(), url);
  EXPECT_EQ(c().title(), "Formulario");
  EXPECT_NE(c().page_source().find("Pulsar"), std::string::npos);

  // An id with a quote and a backslash, through the escaped attribute selector.
  Element field = c().find_element(attribute_equals("id", R"(a"b\c)"));
  EXPECT_TRUE(c().is_enabled(field));
  c().clear(field);
  // clear removes "viejo" first; kEnter then submits the form, so the title becomes exactly
  // "enviado:" followed by the typed text.
  c().send_keys(field, std::string("hola") + kEnter);
  EXPECT_EQ(c().title(), "enviado:hola");

  c().click(c().find_element(xpath("//button[text()='Pulsar']")));
  EXPECT_EQ(c().title(), "pulsado");
  EXPECT_EQ(c().find_elements(css("p.item")).size(), 2u);
  EXPECT_TRUE(c().find_elements(css("p.none")).empty());
  EXPECT_FALSE(c().is_displayed(c().find_element(css("#hidden"))));
  EXPECT_FALSE(c().is_enabled(c().find_element(attribute_equals("id", "off"))));

  struct Miss {
    Locator locator;
    std::string code;
  };
  // Each bad locator must raise WebDriverError with the W3C code shown. An unmatched selector
  // gives "no such element", and a CSS or XPath that does not parse gives "invalid selector".
  for (const auto& m : {Miss{css("#nada"), "no such element"}, Miss{css("[["), "invalid selector"},
                        Miss{xpath("//*["), "invalid selector"}}) {
    try {
      c().find_element(m.locator);
      ADD_FAILURE() << m.locator.value << ": found";
    } catch (const WebDriverError& e) {
      EXPECT_EQ(e.code(), m.code) << e.what();
      // The message must not contain "#0 0x", the start of a native stack frame listing.
      EXPECT_EQ(std::string(e.what()).find("#0 0x"), std::string::npos) << e.what();
    }
  }
}

TEST_F(WebDriverChromium, ScriptsReturnElementsThatGoBackInAsArguments) {
  c().navigate(pages().url("/form"));
  // The script returns a web element reference. element_from turns it into an Element, and to_json
  // passes it back as arguments[0], so the second script yields "Pulsar" plus arguments[1], "!".
  Json r = c().execute("return {el: document.getElementById('go'), n: [1, 'x']};");
  auto el = element_from(r["el"]);
  ASSERT_TRUE(el) << r.dump();
  EXPECT_EQ(r["n"], Json::array({1, "x"}));
  EXPECT_EQ(c().execute("return arguments[0].textContent + arguments[1];",
                        Json::array({el->to_json(), "!"})),
            "Pulsar!");
  try {
    c().execute("throw new Error('roto');");
    FAIL() << "no error";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), "javascript error");
    EXPECT_NE(std::string(e.what()).find("roto"), std::string::npos) << e.what();
  }
}

TEST_F(WebDriverChromium, TheScreenshotIsAPng) {
  c().navigate(pages().url("/a"));
  // The decoded bytes must begin with the eight-byte PNG signature, given with an explicit length
  // because the literal holds control bytes.
  auto png = base::base64_decode(c().screenshot_base64());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(WebDriverChromium, HistoryMovesBothWaysAndReloadFetchesAgain) {
  c().navigate(pages().url("/a"));
  c().navigate(pages().url("/b"));
  // Counted after the second navigation: back, forward and refresh together must add exactly one
  // fetch of /b.
  const int hits = pages().hits("/b");
  c().back();
  EXPECT_EQ(c().current_url(), pages().url("/a"));
  c().forward();
  EXPECT_EQ(c().title(), "B");
  c().refresh();
  EXPECT_EQ(pages().hits("/b"), hits + 1);
}

// An alert opened by a click makes the next command fail once with "unexpected alert open", and
// after that the title answers normally. The second alert is dismissed explicitly, and dismissing
// again with none open fails with "no such alert".
TEST_F(WebDriverChromium, AnOpenAlertFailsTheNextCommandOnceAndCanBeDismissed) {
  c().navigate(pages().url("/form"));
  const Element button = c().find_element(css("#alert"));
  c().click(button);
  try {
    c().title();
    FAIL() << "no error";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), "unexpected alert open") << e.what();
  }
  EXPECT_EQ(c().title(), "Formulario");  // the driver dismissed it with its notice

  c().click(button);
  c().dismiss_alert();
  EXPECT_EQ(c().title(), "Formulario");
  try {
    c().dismiss_alert();
    FAIL() << "no error";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), "no such alert") << e.what();
  }
}

// A second page server gives another origin. "/hang" never answers, so the 1.5 s timeout fires;
// after window.stop() the address stays on "/a". "/slow" sends its head but never finishes, so the
// address moves to it and its #head paragraph is found. The test restores 30 s and returns to "/a"
// because later tests share the session.
TEST_F(WebDriverChromium, PagesThatNeverAnswerOrNeverFinishAreTheDriversTimeoutNotOurs) {
  // Another origin, stopped while the browser still waits on it.
  auto other = std::make_unique<PageServer>();
  other->never_answer("/hang");
  other->never_finish("/slow", "<!doctype html><title>lento</title><p id=\"head\">cabeza</p>");
  c().navigate(pages().url("/a"));
  c().set_page_load_timeout(1500ms);
  struct Case {
    std::string path;
    std::string shown;  // the URL once the load is stopped
  };
  for (const auto& k : {Case{"/hang", pages().url("/a")}, Case{"/slow", other->url("/slow")}}) {
    try {
      c().navigate(other->url(k.path));
      ADD_FAILURE() << k.path << ": no error";
    } catch (const WebDriverError& e) {
      EXPECT_EQ(e.code(), "timeout") << k.path << ": " << e.what();
    }
    c().execute("window.stop();");
    EXPECT_EQ(c().current_url(), k.shown);
  }
  EXPECT_EQ(c().find_elements(css("#head")).size(), 1u);
  // The second server is stopped only after the last check on its page.
  other.reset();

  c().set_page_load_timeout(30s);
  c().navigate(pages().url("/a"));
  EXPECT_EQ(c().title(), "A");
}

// The test expects the second visit's page to show, in #cookies, the cookie set by the first
// visit.
TEST_F(WebDriverChromium, TheCookieRouteSetsACookieTheNextVisitCarries) {
  pages().lasting_cookie("/cookie", "sabor", "chocolate");
  c().navigate(pages().url("/cookie"));
  c().navigate(pages().url("/cookie"));
  EXPECT_EQ(c().execute("return document.getElementById('cookies').textContent;"),
            "sabor=chocolate");
}

}  // namespace
}  // namespace tavro_agent::testing
