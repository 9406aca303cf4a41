// The numbered DOM marks on a page of 2,000 interactive elements (about 700 in view), in
// headless Chromium, against baselines of the same run:
//   1. the marking script's time in the page against one document.querySelectorAll pass of
//      the same 19 selectors (repeated until well above the timer's resolution); the page is
//      laid out again (two animation frames) before each marking, as it is between calls;
//   2. browser_annotate against browser_screenshot, alternated, medians;
//   3. the resident size of this process after 200 browser_annotate calls against after 20.
// Goals: at most 25x, 2x and 1.1x.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/page_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/browser.h"
#include "tavro_agent/tools/browser_scripts.h"
#include "tavro_agent/tools/browser_session.h"

using tavro_agent::base::Json;
namespace browser = tavro_agent::tools::browser;
namespace testing = tavro_agent::testing;

namespace {

// Runs in the page with the marking script as arguments[0]: it marks 15 times, each after removing
// the previous marks and waiting two animation frames, and takes the eighth of the sorted times,
// the median of 15; the querySelectorAll loop repeats for 300 ms, and both its time and its
// candidate count are averages per pass.
const char* kInPage = R"JS(
const mark = new Function(arguments[0]);
const SEL = ['a[href]', 'button', 'input:not([type=hidden])', 'select', 'textarea',
  '[contenteditable=true]', '[role=button]', '[role=link]', '[role=tab]', '[role=menuitem]',
  '[role=checkbox]', '[role=radio]', '[role=option]', '[onclick]', '[tabindex]',
  '[role=gridcell]', '[data-date]', '[class*="day-item"]', '[class*="calendar-day"]'].join(',');
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
return (async () => {
  const marking = [];
  for (let i = 0; i < 15; i++) {
    document.querySelectorAll('.__radaduv_mark__').forEach(n => n.remove());
    await frames();
    const t0 = performance.now();
    mark();
    marking.push(performance.now() - t0);
  }
  document.querySelectorAll('.__radaduv_mark__').forEach(n => n.remove());
  await frames();
  let n = 0, count = 0;
  const t0 = performance.now();
  let t = t0;
  while (t - t0 < 300) { count += document.querySelectorAll(SEL).length; n++; t = performance.now(); }
  marking.sort((a, b) => a - b);
  return {marking_ms: marking[7], query_ms: (t - t0) / n, candidates: count / n};
})();
)JS";

// 2,000 fixed-size inline blocks cycling through four kinds by i % 4, 500 of each, every one
// matched by the selector list; e.g. i = 6 gives 6 % 4 = 2, an input with placeholder p6.
std::string page() {
  std::string h = "<title>bench</title><body style='margin:0'>";
  const char* st = " style='display:inline-block;width:60px;height:20px;margin:1px;font-size:10px'";
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        h += "<button" + std::string(st) + ">b" + n + "</button>";
        break;
      case 1:
        h += "<a href='#" + n + "'" + st + ">l" + n + "</a>";
        break;
      case 2:
        h += "<input" + std::string(st) + " placeholder='p" + n + "'>";
        break;
      default:
        h += "<div role=button tabindex=0" + std::string(st) + ">d" + n + "</div>";
    }
  }
  return h;
}

// Upper middle of a sorted copy: index 7 of 15 values, index 4 of 9.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// statm's first two fields are total and resident sizes in pages; resident pages times the page
// size gives bytes, e.g. 25,600 pages of 4,096 bytes are 100 MB.
double resident_mb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("LOCALAPPDATA");
  testing::PageServer server;
  server.page("/bench", page());

  std::map<std::string, tavro_agent::base::ToolRunner> tools;
  for (const auto& row : browser::browser_group().load(tavro_agent::base::current_os())) {
    tools[row.name] = row.runner;
  }
  auto ok = [](const Json& r, const char* what) {
    if (!r.is_object() || r.value("success", false) != true) {
      std::fprintf(stderr, "%s failed: %s\n", what, r.dump().c_str());
      std::exit(1);
    }
    return r;
  };
  ok(tools["browser_open"]({{"url", server.url("/bench")}, {"headless", true}}), "browser_open");

  // 1. The marking script in the page.
  Json in_page;
  {
    // The marking script is run straight on the tool's driver, outside any tool call.
    browser::Held held = browser::hold();
    in_page =
        held.driver()->execute(kInPage, Json::array({std::string(browser::scripts::annotate)}));
  }
  const double marking = in_page["marking_ms"].get<double>();
  const double query = in_page["query_ms"].get<double>();
  std::printf(
      "marking script in the page: %.2f ms (median of 15); querySelectorAll of the 19 "
      "selectors: %.3f ms (%.0f candidates); ratio %.1fx (goal <= 25x)\n",
      marking, query, in_page["candidates"].get<double>(), marking / query);

  // 2. browser_annotate against browser_screenshot, alternated.
  using clock = std::chrono::steady_clock;
  // The time covers the whole tool call, including the success check.
  auto timed = [&](const char* name, const Json& args) {
    auto t0 = clock::now();
    ok(tools[name](args), name);
    return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  };
  std::vector<double> annotate, shot;
  size_t rows = 0;
  // Each of the 15 rounds runs the screenshot first, then the annotation.
  for (int i = 0; i < 15; ++i) {
    shot.push_back(timed("browser_screenshot", Json::object()));
    annotate.push_back(timed("browser_annotate", Json::object()));
  }
  // The mark count comes from one more, untimed call.
  rows = ok(tools["browser_annotate"](Json::object()), "browser_annotate")["count"].get<size_t>();
  std::printf(
      "browser_annotate: %.1f ms, browser_screenshot: %.1f ms (medians of 15, %zu marks); "
      "ratio %.2fx (goal <= 2x)\n",
      median(annotate), median(shot), rows, median(annotate) / median(shot));

  // Where browser_annotate's time goes, step by step on the same client.
  {
    browser::Held held = browser::hold();
    tavro_agent::net::webdriver::Client& d = *held.driver();
    std::vector<double> cookies, marks, png, cleanup, page;
    // Times one step in milliseconds and appends it to its own list, so each step gets its own
    // median.
    auto step = [](std::vector<double>& into, auto&& fn) {
      auto t0 = clock::now();
      fn();
      into.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    };
    // Nine rounds, each taking the steps in the order printed below.
    for (int i = 0; i < 9; ++i) {
      step(cookies, [&] { browser::dismiss_cookies(held); });
      step(marks, [&] { d.execute(std::string(browser::scripts::annotate)); });
      step(png, [&] { d.screenshot_base64(); });
      step(cleanup, [&] { d.execute(std::string(browser::scripts::annotate_cleanup)); });
      step(page, [&] {
        d.current_url();
        d.title();
      });
    }
    std::printf(
        "  its steps (medians of 9): cookie check %.1f ms, marking %.1f ms, screenshot "
        "with the marks %.1f ms, cleanup %.1f ms, url and title %.1f ms\n",
        median(cookies), median(marks), median(png), median(cleanup), median(page));
  }

  // 3. This process's resident size after 20 and after 200 calls.
  for (int i = 0; i < 20; ++i) ok(tools["browser_annotate"](Json::object()), "browser_annotate");
  // The first figure already includes every call made above; the next 180 calls show whether
  // memory keeps growing with calls, a ratio near 1 meaning it does not.
  const double after20 = resident_mb();
  for (int i = 20; i < 200; ++i) ok(tools["browser_annotate"](Json::object()), "browser_annotate");
  const double after200 = resident_mb();
  std::printf(
      "resident size after 20 browser_annotate calls: %.1f MB, after 200: %.1f MB; "
      "ratio %.3f (goal <= 1.1)\n",
      after20, after200, after200 / after20);

  // The goals are only printed: the exit status is 0 whenever every tool call succeeded.
  tools["browser_close"](Json::object());
  return 0;
}
