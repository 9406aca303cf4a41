// The browser session as a user of radaduv-tool --batch meets it: Debian's Chromium through
// chromedriver on local pages. Chromium starts slowly, so each test reuses one browser for a
// table of cases where it can.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/batch_tool.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "tavro_agent/base/json.h"

namespace tavro_agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// ---- the process table -------------------------------------------------------------------

struct Proc {
  long pid, ppid, pgrp;
  char state;
  std::string comm, cmdline;
};

std::map<long, Proc> processes() {
  std::map<long, Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p{};
    p.pid = std::stol(name);
    p.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp;
    std::ifstream cmd(e.path() / "cmdline");
    p.cmdline.assign((std::istreambuf_iterator<char>(cmd)), {});
    for (char& c : p.cmdline)
      if (c == '\0') c = ' ';
    out[p.pid] = p;
  }
  return out;
}

/// Living (not zombie) descendants of `root`.
std::vector<Proc> descendants(long root) {
  auto table = processes();
  std::vector<Proc> out;
  std::set<long> parents{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : table) {
      if (parents.count(p.ppid) && !parents.count(pid)) {
        parents.insert(pid);
        if (p.state != 'Z') out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

bool is_driver(const Proc& p) { return p.comm == "chromedriver"; }
bool is_chrome(const Proc& p) { return p.comm.rfind("chrom", 0) == 0 && !is_driver(p); }
/// The browser's main process (not its crash handler, also started by the driver).
bool is_browser(const Proc& p) {
  return is_chrome(p) && p.cmdline.find("--user-data-dir=") != std::string::npos;
}

/// The session's processes under the batch program: the driver and the browser's tree.
struct Tree {
  long driver = -1;
  std::set<long> all;
  std::string browser_cmdline;  // the browser's main process
};

Tree tree_of(long batch_pid) {
  Tree t;
  for (const auto& p : descendants(batch_pid)) {
    if (is_driver(p) && p.ppid == batch_pid) t.driver = p.pid;
    if (is_driver(p) || is_chrome(p)) t.all.insert(p.pid);
  }
  for (const auto& p : descendants(batch_pid))
    if (is_browser(p) && p.ppid == t.driver) t.browser_cmdline = p.cmdline;
  return t;
}

long browser_pid(long batch_pid) {
  Tree t = tree_of(batch_pid);
  for (const auto& p : descendants(batch_pid))
    if (is_browser(p) && p.ppid == t.driver) return p.pid;
  return -1;
}

/// Pids of `pids` still alive (zombies count as gone), after up to `limit` of waiting.
std::set<long> still_running(const std::set<long>& pids, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::set<long> alive;
    auto table = processes();
    for (long pid : pids) {
      auto it = table.find(pid);
      if (it != table.end() && it->second.state != 'Z') alive.insert(pid);
    }
    if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(100ms);
  }
}

/// Processes whose command line names `home` (the browser's profile lives under it).
std::vector<Proc> naming(const fs::path& home) {
  std::vector<Proc> out;
  for (const auto& [pid, p] : processes())
    if (p.state != 'Z' && pid != getpid() && p.cmdline.find(home.string()) != std::string::npos)
      out.push_back(p);
  return out;
}

std::string names(const std::vector<Proc>& ps) {
  std::string s;
  for (const auto& p : ps) s += std::to_string(p.pid) + " " + p.comm + "; ";
  return s;
}

// ---- the fixture -------------------------------------------------------------------------

std::string page(const std::string& title, const std::string& body = "") {
  return "<!doctype html><html><head><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

class BrowserSessionTest : public ::testing::Test {
 protected:
  ~BrowserSessionTest() override {
    for (const auto& p : naming(home.path())) kill(static_cast<pid_t>(p.pid), SIGKILL);
  }

  /// After the program ended: nothing of any of its sessions runs.
  void expect_nothing_left(const std::set<long>& seen) {
    EXPECT_EQ(still_running(seen), std::set<long>{});
    EXPECT_EQ(names(naming(home.path())), "");
  }

  testing::TempDir home;
  testing::PageServer server;
};

Json open(testing::BatchTool& tool, const std::string& url, Json extra = Json::object()) {
  Json args = {{"url", url}};
  for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  return tool.call("browser_open", args);
}

// Navigation starts a headless browser and reuses it whatever mode is asked later; loads that
// stall are told apart by whether the new document ever committed; a page's alert() does not
// throw the session away; closing ends the whole tree.
TEST_F(BrowserSessionTest, NavigationTimeoutsAlertsAndClose) {
  server.page("/a", page("Pagina A"));
  server.page("/b", page("Pagina B"));
  server.never_answer("/silent");
  server.never_finish("/slow",
                      "<!doctype html><html><head><title>Lenta</title></head><body><p>hola");
  server.page("/alert", page("Alerta", "<script>setTimeout(() => alert('hola'), 1200)</script>"));
  testing::BatchTool tool(home.path());

  Json r = tool.call("browser_navigate", {{"url", server.url("/a")}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["url"], server.url("/a"));
  EXPECT_EQ(r["title"], "Pagina A");
  Tree first = tree_of(tool.pid());
  ASSERT_GT(first.driver, 0);
  EXPECT_NE(first.browser_cmdline.find("--headless=new"), std::string::npos);
  EXPECT_NE(first.browser_cmdline.find("--user-data-dir=" +
                                       (home.path() / ".radaduv" / "browser_profile").string()),
            std::string::npos)
      << first.browser_cmdline;
  EXPECT_NE(tool.log_text().find("Chrome driver started (headless=true)"), std::string::npos);

  // A visible browser asked for while a headless one runs: the headless one serves.
  r = open(tool, server.url("/b"));
  EXPECT_EQ(r["title"], "Pagina B") << r.dump();
  EXPECT_EQ(tree_of(tool.pid()).driver, first.driver);

  const std::string timeout_note =
      "La pagina tardo mas del timeout en terminar de cargar; se detuvo la carga. El DOM ya es "
      "navegable: usa browser_annotate / browser_read_page normalmente.";
  struct Case {
    std::string path;
    Json want;
  } cases[] = {
      // Committed, still loading: usable, with the note.
      {"/slow",
       {{"success", true},
        {"url", server.url("/slow")},
        {"title", "Lenta"},
        {"note", timeout_note}}},
      // Never committed while page B stays shown: Chromium keeps B's URL, yet it failed.
      {"/silent",
       {{"success", false},
        {"error", "timeout cargando " + server.url("/silent") + " (la pagina no respondio)"}}},
  };
  for (const auto& c : cases) {
    auto began = std::chrono::steady_clock::now();
    r = open(tool, server.url(c.path), {{"timeout", 1}});  // clamped to 5 s
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r, c.want) << c.path;
    EXPECT_GE(took, 4500ms) << c.path;
    EXPECT_LT(took, 30s) << c.path;
  }
  // The 5 s stays in force for browser_navigate (the driver's first 30 s would not).
  auto began = std::chrono::steady_clock::now();
  r = tool.call("browser_navigate", {{"url", server.url("/silent")}});
  EXPECT_EQ(r["success"], false);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);

  r = tool.call("browser_navigate", {{"url", server.url("/alert")}});
  ASSERT_EQ(r["success"], true) << r.dump();
  std::this_thread::sleep_for(2500ms);  // the alert is open now
  r = open(tool, server.url("/a"));
  EXPECT_EQ(r["title"], "Pagina A") << r.dump();
  EXPECT_EQ(tree_of(tool.pid()).driver, first.driver) << "the alert threw the session away";
  EXPECT_EQ(tool.log_text().find("Chrome session dead"), std::string::npos);

  // Two calls at once (as the conversation and an operator): the second waits for the first.
  int busy = tool.send(
      "browser_execute_js",
      {{"script", "const t = Date.now(); while (Date.now() - t < 1500) {} return 7;"}}, false);
  int nav = tool.send("browser_navigate", {{"url", server.url("/b")}}, false);
  std::map<int, Json> done;
  for (int i = 0; i < 2; ++i) {
    auto line = tool.next_line();
    ASSERT_TRUE(line);
    done[(*line)["line"].get<int>()] = *line;
  }
  EXPECT_EQ(done[busy]["result"]["result"], 7) << done[busy].dump();
  EXPECT_EQ(done[nav]["result"]["title"], "Pagina B") << done[nav].dump();
  // Whichever took the lock first, the other one ran after it, not beside it.
  long nav_ms = done[nav]["ms"], busy_ms = done[busy]["ms"];
  EXPECT_TRUE(nav_ms > busy_ms || busy_ms - nav_ms >= 1500) << nav_ms << " " << busy_ms;

  Tree before_close = tree_of(tool.pid());
  EXPECT_EQ(tool.call("browser_close"), Json::parse(R"({"success": true})"));
  EXPECT_EQ(still_running(before_close.all), std::set<long>{});
  EXPECT_EQ(tool.call("browser_close"),
            Json::parse(R"({"success": true, "note": "no habia sesion"})"));
  EXPECT_EQ(tool.finish(), 0);
  expect_nothing_left(before_close.all);
}

// A fresh session whose first load never commits fails, though Chromium shows a page of its
// own; at the end of input the exit hook ends the browser left open, and what the site stored
// is there for the next run of the agent.
TEST_F(BrowserSessionTest, FirstLoadThatNeverCommitsTheExitHookAndTheProfileLasts) {
  server.never_answer("/silent");
  server.lasting_cookie("/cookie", "sesion", "abc123");
  std::set<long> seen;
  {
    testing::BatchTool tool(home.path());
    Json r = open(tool, server.url("/silent"), {{"headless", true}, {"timeout", 5}});
    EXPECT_EQ(r, Json({{"success", false},
                       {"error", "timeout cargando " + server.url("/silent") +
                                     " (la pagina no respondio)"}}));
    EXPECT_EQ(tool.call("browser_navigate", {{"url", server.url("/cookie")}})["success"], true);
    seen = tree_of(tool.pid()).all;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(tool.finish(), 0);
    expect_nothing_left(seen);
  }
  testing::BatchTool again(home.path());
  EXPECT_EQ(again.call("browser_navigate", {{"url", server.url("/cookie")}})["success"], true);
  Json r = again.call("browser_execute_js",
                      {{"script", "return document.getElementById('cookies').textContent"}});
  EXPECT_NE(r.value("result", "").find("sesion=abc123"), std::string::npos) << r.dump();
  seen.merge(tree_of(again.pid()).all);
  EXPECT_EQ(again.finish(), 0);
  expect_nothing_left(seen);
}

// Consent banners: a known manager's button (also inside an open shadow root), else a button
// whose whole text accepts, inside a consent-looking container (itself or 5 ancestors).
TEST_F(BrowserSessionTest, CookieBannersAreDismissedAfterNavigation) {
  const std::string click = " onclick=\"document.title='clicked'\"";
  struct Case {
    std::string name, body;
    bool clicked;
  } cases[] = {
      {"onetrust", "<button id='onetrust-accept-btn-handler'" + click + ">OK</button>", true},
      {"table_order",
       "<button class='cookie-accept' onclick=\"document.title='second'\">x</button>"
       "<button id='truste-consent-button'" +
           click + ">y</button>",
       true},
      {"aria_any_case", "<button aria-label='ACEPTAR TODO'" + click + ">x</button>", true},
      {"hidden_cmp", "<button id='accept-cookies' style='display:none'" + click + ">x</button>",
       false},
      {"tiny_cmp",
       "<button id='accept-cookies' style='width:1px;height:1px;padding:0;border:0'" + click +
           "></button>",
       false},
      {"shadow_cmp",
       "<div id='host'></div><script>document.getElementById('host').attachShadow({mode:'open'})"
       ".innerHTML = \"<button class='cc-allow' onclick=\\\"document.title='clicked'\\\">ok"
       "</button>\";</script>",
       true},
      {"text_in_container",
       "<div class='gdpr-wrapper'><div><div><div><div><a href='#'" + click +
           ">  Aceptar todas </a></div></div></div></div></div>",
       true},
      {"text_container_too_far",
       "<div class='gdpr-wrapper'><div><div><div><div><div><a href='#'" + click +
           ">Aceptar todas</a></div></div></div></div></div></div>",
       false},
      {"text_outside_container", "<div class='footer'><button" + click + ">Aceptar</button></div>",
       false},
      {"text_not_whole",
       "<div id='cookie-bar'><button" + click + ">Aceptar y seguir</button></div>", false},
      {"value_of_input",
       "<form id='consent' onsubmit='return false'><input type='submit' value='I agree'" + click +
           "></form>",
       true},
  };
  for (const auto& c : cases) server.page("/" + c.name, page("not clicked", c.body));
  testing::BatchTool tool(home.path());
  for (const auto& c : cases) {
    Json r = tool.call("browser_navigate", {{"url", server.url("/" + c.name)}});
    ASSERT_EQ(r["success"], true) << c.name << r.dump();
    EXPECT_EQ(r["title"], c.clicked ? "clicked" : "not clicked") << c.name;
  }
}

// Sends WM_DELETE_WINDOW to every top-level window of the display, as a user closing them.
void close_windows(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = children[i];
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, children[i], False, NoEventMask, &ev);
  }
  if (children) XFree(children);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// The browser goes away under the session (the user closes it, Chrome or chromedriver is
// killed): page tools answer an error, the next browser_open starts afresh on the shared
// profile, and nothing of the old session keeps running.
TEST_F(BrowserSessionTest, BrowserGoneUnderTheSessionStartsAfresh) {
  server.page("/a", page("Pagina A"));
  testing::Xvfb xvfb("1366x900x24");
  testing::BatchTool tool(home.path(), {{"DISPLAY", xvfb.display()}});
  std::set<long> seen;

  enum class Gone { ClosedByUser, ChromeKilled, DriverKilled };
  for (Gone how : {Gone::ClosedByUser, Gone::ChromeKilled, Gone::DriverKilled}) {
    SCOPED_TRACE(static_cast<int>(how));
    bool visible = how == Gone::ClosedByUser;
    Json r = open(tool, server.url("/a"), {{"headless", !visible}});
    ASSERT_EQ(r["title"], "Pagina A") << r.dump();
    Tree t = tree_of(tool.pid());
    ASSERT_GT(t.driver, 0);
    seen.insert(t.all.begin(), t.all.end());
    EXPECT_EQ(t.browser_cmdline.find("--headless") == std::string::npos, visible);
    long browser = browser_pid(tool.pid());
    switch (how) {
      case Gone::ClosedByUser:
        std::this_thread::sleep_for(1s);  // the window maps
        close_windows(xvfb.display());
        break;
      case Gone::ChromeKilled:
        kill(static_cast<pid_t>(browser), SIGKILL);
        break;
      case Gone::DriverKilled:
        kill(static_cast<pid_t>(t.driver), SIGKILL);
        break;
    }
    if (how != Gone::DriverKilled) {
      // The browser itself is gone while the driver runs on.
      EXPECT_EQ(still_running({browser}, 15s), std::set<long>{});
    }
    r = tool.call("browser_execute_js", {{"script", "return 1"}});
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_FALSE(r.value("error", "").empty()) << r.dump();
    if (how == Gone::DriverKilled) {
      EXPECT_EQ(
          r.value("error", "").rfind("no se pudo conectar con el controlador del navegador", 0), 0u)
          << r.dump();
    }

    r = open(tool, server.url("/a"), {{"headless", true}});
    ASSERT_EQ(r["title"], "Pagina A") << r.dump();
    EXPECT_EQ(still_running(t.all), std::set<long>{}) << "the old session still runs";
    EXPECT_NE(tree_of(tool.pid()).driver, t.driver);
    EXPECT_NE(tool.log_text().find("Chrome session dead; recreating driver"), std::string::npos);
    seen.merge(tree_of(tool.pid()).all);
    tool.call("browser_close");
  }
  // The old trees were ended before each start: the shared profile was always free.
  for (const auto& e : fs::directory_iterator(home.path() / ".radaduv"))
    EXPECT_EQ(e.path().filename().string().rfind("browser_profile_tmp_", 0), std::string::npos)
        << e.path();
  EXPECT_EQ(tool.finish(), 0);
  expect_nothing_left(seen);
}

// Another Chrome holds the shared profile: the session starts on a temporary profile of its
// own, named after the agent's process.
TEST_F(BrowserSessionTest, SharedProfileLockedByAForeignChrome) {
  server.page("/a", page("Pagina A"));
  testing::Xvfb xvfb("1366x900x24");
  fs::path profile = home.path() / ".radaduv" / "browser_profile";
  fs::create_directories(profile);
  pid_t foreign = fork();
  if (foreign == 0) {
    setpgid(0, 0);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("chromium", "chromium", "--no-sandbox", ("--user-data-dir=" + profile.string()).c_str(),
           "--no-first-run", "about:blank", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 150 && !fs::is_symlink(profile / "SingletonLock"); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock"));

  testing::BatchTool tool(home.path(), {{"DISPLAY", xvfb.display()}});
  Json r = open(tool, server.url("/a"));
  EXPECT_EQ(r["title"], "Pagina A") << r.dump();
  fs::path tmp = home.path() / ".radaduv" / ("browser_profile_tmp_" + std::to_string(tool.pid()));
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_NE(tree_of(tool.pid()).browser_cmdline.find("--user-data-dir=" + tmp.string()),
            std::string::npos);
  EXPECT_NE(tool.log_text().find("Chrome start failed on shared profile ("), std::string::npos);
  EXPECT_NE(tool.log_text().find("); using temp profile"), std::string::npos);
  Tree t = tree_of(tool.pid());
  EXPECT_EQ(tool.finish(), 0);
  kill(-foreign, SIGKILL);
  kill(foreign, SIGKILL);
  waitpid(foreign, nullptr, 0);
  still_running({foreign});
  expect_nothing_left(t.all);
}

}  // namespace
}  // namespace tavro_agent
