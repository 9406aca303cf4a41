// browser_click through its runner against the same WebDriver commands posted by one bare,
// kept-alive libcurl handle, in the same session on the same page, in headless Chromium:
// alternated, 200 rounds, median ratio (goal <= 1.15). Also the requests one call sends,
// which must be the commands of its steps and no more. The page's button counts its clicks;
// the count must equal the clicks made at the end, so neither side can pass by doing nothing.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/page_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/browser.h"
#include "tavro_agent/tools/browser_session.h"

using tavro_agent::base::Json;
namespace browser = tavro_agent::tools::browser;
namespace testing = tavro_agent::testing;
namespace wd = tavro_agent::net::webdriver;

namespace {

// Only the timed rounds; the warm-up rounds below run first and click the button as well, so 210
// rounds of two clicks each leave the page's count at 420.
constexpr int kRounds = 200;
constexpr int kWarmup = 10;

// The button's onclick reads the span's number, adds one and writes it back, so at the end the
// span holds every click made by either side; main reads it back to prove both really clicked.
const char* kPage =
    "<title>click</title><body>"
    "<button id=b onclick=\"const n = document.getElementById('n'); "
    "n.textContent = String(Number(n.textContent) + 1)\">Pulsa</button>"
    "<span id=n>0</span>";

// Prints the message and ends the program with status 1; being [[noreturn]], it can stand in any
// branch that would otherwise need a value.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// libcurl write callback: appends each chunk to the string set as WRITEDATA; returning size * n
// tells libcurl every byte was taken, so the transfer goes on.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The commands browser_click sends for a CSS selector whose element is there and clickable:
// find the elements, is it displayed, is it enabled, click, then the page's URL.
class BareDriver {
 public:
  // One easy handle is reused for every request, so libcurl keeps the connection to the driver
  // alive between commands; the empty proxy string turns off any proxy taken from the environment.
  BareDriver(const std::string& base_url, const std::string& session)
      : handle_(curl_easy_init()), session_url_(base_url + "/session/" + session) {
    if (!handle_) fail("curl_easy_init failed");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
  }
  // The handle goes first, then the header list it still points to.
  ~BareDriver() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  BareDriver(const BareDriver&) = delete;
  BareDriver& operator=(const BareDriver&) = delete;

  // Five requests in the order browser_click's steps take them; any answer that differs from the
  // expected shape ends the program, and the first matched element is the one clicked.
  void click(const std::string& css) {
    const Json found = post("/elements", Json{{"using", "css selector"}, {"value", css}});
    if (!found.is_array() || found.empty()) fail("bare: no element for " + css);
    const std::string id = found[0].at(wd::kElementKey).get<std::string>();
    // Json compared with true: a value that is not a boolean fails just as false does.
    if (get("/element/" + id + "/displayed") != true) fail("bare: not displayed");
    if (get("/element/" + id + "/enabled") != true) fail("bare: not enabled");
    post("/element/" + id + "/click", Json::object());
    if (!get("/url").is_string()) fail("bare: no url");
  }

  // The count of send calls in click; main checks both sides against it.
  static constexpr long kRequestsPerClick = 5;
  long requests() const { return requests_; }

 private:
  // libcurl keeps only the pointer to text, not a copy, so text must outlive the perform inside
  // send, which it does; setting the fields also turns the handle into a POST until get sets
  // HTTPGET again.
  Json post(const std::string& path, const Json& body) {
    const std::string text = body.dump();
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, long(text.size()));
    return send(path);
  }
  Json get(const std::string& path) {
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    return send(path);
  }
  // The count rises before the transfer, so it holds every attempt; parsing with exceptions off
  // turns bad JSON into a discarded value, and only the "value" member of a 200 answer is
  // returned.
  Json send(const std::string& path) {
    const std::string url = session_url_ + path;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    body_.clear();
    ++requests_;
    const CURLcode rc = curl_easy_perform(handle_);
    if (rc != CURLE_OK) fail(std::string("bare: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    Json doc = Json::parse(body_, nullptr, false);
    if (status != 200 || doc.is_discarded() || !doc.contains("value"))
      fail("bare: " + path + " answered " + std::to_string(status) + ": " + body_);
    return std::move(doc["value"]);
  }

  CURL* handle_;
  curl_slist* headers_ = nullptr;
  std::string session_url_;
  std::string body_;
  long requests_ = 0;
};

// Takes a copy, so the caller's order stays; for an even count it returns the upper middle
// element, e.g. index 100 of the 200 sorted rounds.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// HOME points at a fresh temporary folder and LOCALAPPDATA is dropped, so whatever the browser
// tools keep under the user's folders starts empty.
int main() {
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("LOCALAPPDATA");
  testing::PageServer server;
  server.page("/click", kPage);

  std::map<std::string, tavro_agent::base::ToolRunner> tools;
  for (const auto& row : browser::browser_group().load(tavro_agent::base::current_os())) {
    tools[row.name] = row.runner;
  }
  // A tool answer counts only if it is an object whose "success" is exactly true; anything else
  // ends the program with the answer printed.
  auto ok = [](const Json& r, const char* what) {
    if (!r.is_object() || r.value("success", false) != true)
      fail(std::string(what) + " failed: " + r.dump());
    return r;
  };
  ok(tools["browser_open"]({{"url", server.url("/click")}, {"headless", true}}), "browser_open");

  // The bare driver joins the tool's own WebDriver session by its base URL and id, so both sides
  // click the same button on the same page.
  std::string base_url, session;
  {
    browser::Held held = browser::hold();
    base_url = held.driver()->base_url();
    session = held.driver()->session_id();
  }
  long clicks = 0;
  {
    BareDriver bare(base_url, session);
    const Json args{{"selector", "#b"}};
    // The tool client's running total of requests; the difference around one browser_click is what
    // that call sent.
    auto client_requests = [] {
      browser::Held held = browser::hold();
      return held.driver()->requests_sent();
    };

    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t0) {
      return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };
    std::vector<double> tool_ms, bare_ms, ratios;
    long tool_requests = 0;
    // Round i runs the tool first when even and the bare driver first when odd.
    for (int i = 0; i < kWarmup + kRounds; ++i) {
      double t = 0, b = 0;
      auto run_tool = [&] {
        const long before = client_requests();
        const auto t0 = clock::now();
        ok(tools["browser_click"](args), "browser_click");
        t = ms_since(t0);
        if (i >= kWarmup) tool_requests += client_requests() - before;
      };
      auto run_bare = [&] {
        const auto t0 = clock::now();
        bare.click("#b");
        b = ms_since(t0);
      };
      // Alternated, so a drift of the machine's load falls on both alike.
      if (i % 2 == 0) {
        run_tool();
        run_bare();
      } else {
        run_bare();
        run_tool();
      }
      // Counted in warm-up rounds too, since both sides clicked the real button then.
      clicks += 2;
      if (i < kWarmup) continue;
      tool_ms.push_back(t);
      bare_ms.push_back(b);
      // The ratio is taken per round and its median printed, which is not the ratio of the two
      // medians.
      ratios.push_back(t / b);
    }

    const double per_call = double(tool_requests) / kRounds;
    std::printf("browser_click: %.2f ms, bare libcurl: %.2f ms (medians of %d alternated rounds); "
                "median ratio %.3f (goal <= 1.15)\n",
                median(tool_ms), median(bare_ms), kRounds, median(ratios));
    std::printf("requests per browser_click: %.2f (its steps: %ld)\n", per_call,
                BareDriver::kRequestsPerClick);
    // The bare count covers warm-up as well: 5 × 210 = 1050, while tool_requests skipped warm-up
    // and must be 5 × 200 = 1000.
    if (bare.requests() != BareDriver::kRequestsPerClick * (kWarmup + kRounds))
      fail("the bare sequence sent an unexpected number of requests");
    if (tool_requests != BareDriver::kRequestsPerClick * kRounds)
      fail("browser_click sent requests beyond its steps");
  }

  Json counted;
  {
    browser::Held held = browser::hold();
    counted = held.driver()->execute("return Number(document.getElementById('n').textContent);");
  }
  std::printf("clicks counted by the page: %s of %ld made\n", counted.dump().c_str(), clicks);
  tools["browser_close"](Json::object());
  // Compares the page's number with the clicks made, 420 with the default constants.
  if (counted != clicks) fail("the page did not count every click");
  return 0;
}
