// The WebDriver client against a scripted driver: what it sends, how it reads the driver's
// errors, and its own time limits.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "support/loopback.h"
#include "support/page_server.h"
#include "tavro_agent/net/webdriver.h"

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;
using namespace net::webdriver;
using base::Json;

// Written out rather than taken from the header, so a wrong constant there is caught.
constexpr const char* kKey = "element-6066-11e4-a52e-4f735466cecf";

PageResponse json(int status, const Json& body) {
  PageResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = body.dump();
  return r;
}

// A driver at "/wd" that opens session "s1" and answers every session command with null,
// except the ones a test scripts.
class FakeDriver {
 public:
  FakeDriver() {
    server.route("/wd/status", [](const PageRequest&) {
      return json(200, {{"value", {{"ready", true}, {"message", "ready"}}}});
    });
    server.route("/wd/session", [](const PageRequest&) {
      return json(200, {{"value", {{"sessionId", "s1"}, {"capabilities", Json::object()}}}});
    });
    server.route_prefix("/wd/session/s1", [](const PageRequest&) {
      return json(200, {{"value", nullptr}});
    });
  }
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>(server.url("/wd/"));
    c->new_session({{"browserName", "chrome"}});
    return c;
  }
  std::vector<PageRequest> session_requests() {
    std::vector<PageRequest> out;
    for (auto& r : server.requests())
      if (r.path.rfind("/wd/session/s1", 0) == 0) out.push_back(r);
    return out;
  }
  PageServer server;
};

TEST(WebDriverClient, EveryPostCarriesAJsonObjectAndEveryPathItsSession) {
  FakeDriver driver;
  driver.server.route("/wd/session/s1/element", [](const PageRequest&) {
    return json(200, {{"value", {{kKey, "e1"}}}});
  });
  driver.server.route("/wd/session/s1/elements", [](const PageRequest&) {
    return json(200, {{"value", Json::array({{{kKey, "e1"}}, {{kKey, "e2"}}})}});
  });
  auto c = driver.client();
  EXPECT_EQ(c->session_id(), "s1");
  Json create = Json::parse(driver.server.requests().back().body);
  EXPECT_EQ(create, (Json{{"capabilities", {{"alwaysMatch", {{"browserName", "chrome"}}}}}}));

  c->set_page_load_timeout(7s);
  c->set_script_timeout(1500ms);
  c->navigate("http://x/");
  c->back();
  c->forward();
  c->refresh();
  c->execute("return 1");
  c->execute("return arguments[0]", Element{"e9"}.to_json());
  Element e = c->find_element(xpath("//a"));
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(c->find_elements(css("a")).size(), 2u);
  c->click(e);
  c->clear(e);
  c->send_keys(e, std::string("hola") + kEnter);
  c->dismiss_alert();
  c->title();

  const std::vector<std::pair<std::string, Json>> expected = {
      {"/timeouts", {{"pageLoad", 7000}}},
      {"/timeouts", {{"script", 1500}}},
      {"/url", {{"url", "http://x/"}}},
      {"/back", Json::object()},
      {"/forward", Json::object()},
      {"/refresh", Json::object()},
      {"/execute/sync", {{"script", "return 1"}, {"args", Json::array()}}},
      {"/execute/sync", {{"script", "return arguments[0]"}, {"args", {{{kKey, "e9"}}}}}},
      {"/element", {{"using", "xpath"}, {"value", "//a"}}},
      {"/elements", {{"using", "css selector"}, {"value", "a"}}},
      {"/element/e1/click", Json::object()},
      {"/element/e1/clear", Json::object()},
      {"/element/e1/value", {{"text", "hola\xEE\x80\x87"}}},
      {"/alert/dismiss", Json::object()},
  };
  auto sent = driver.session_requests();
  ASSERT_EQ(sent.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].path, "/wd/session/s1" + expected[i].first);
    EXPECT_EQ(Json::parse(sent[i].body), expected[i].second);
    EXPECT_EQ(sent[i].header("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(sent.back().method, "GET");
  EXPECT_EQ(sent.back().body, "");
  EXPECT_EQ(c->page_load_timeout(), 7s);
  EXPECT_EQ(c->requests_sent(), static_cast<long>(expected.size()) + 2);
  EXPECT_EQ(driver.server.connections(), 1);
}

TEST(WebDriverClient, DriverErrorsKeepTheCodeAndMessageNeverTheStackTrace) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {404,
       R"j({"value": {"error": "no such element", "message": "no such element: Unable to locate element: {\"method\":\"css selector\"}\n  (Session info: chrome=120.0)", "stacktrace": "#0 0x55d3c6 <unknown>\n#1 0x55d3c7"}})j",
       "no such element",
       "no such element: Unable to locate element: {\"method\":\"css selector\"}\n  (Session info: "
       "chrome=120.0)"},
      {500,
       R"({"value": {"error": "unexpected alert open", "message": "unexpected alert open: {Alert text : hola}", "stacktrace": "", "data": {"text": "hola"}}})",
       "unexpected alert open", "unexpected alert open: {Alert text : hola}"},
      {500, R"({"value": {"error": "timeout"}})", "timeout", "timeout"},
      {502, "<html>Bad gateway</html>", "unknown error",
       "respuesta no valida del controlador del navegador (HTTP 502)"},
      {200, R"({"status": 0})", "unknown error",
       "respuesta no valida del controlador del navegador (HTTP 200)"},
  };
  FakeDriver driver;
  auto c = driver.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    driver.server.route("/wd/session/s1/title", [k](const PageRequest&) {
      PageResponse r;
      r.status = k.status;
      r.content_type = "application/json";
      r.body = k.body;
      return r;
    });
    try {
      c->title();
      ADD_FAILURE() << "no error";
    } catch (const WebDriverError& e) {
      EXPECT_EQ(e.code(), k.code);
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // An answer with a value is no error, whatever else it holds.
  driver.server.route("/wd/session/s1/title", [](const PageRequest&) {
    return json(200, {{"value", "Hola"}});
  });
  EXPECT_EQ(c->title(), "Hola");
}

TEST(WebDriverClient, ADriverThatIsGoneIsUnreachableAndASessionIsForgottenEvenWhenItsEndFails) {
  Client gone("http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/wd");
  EXPECT_FALSE(gone.ready(2s));
  try {
    gone.new_session(Json::object());
    FAIL() << "no error";
  } catch (const DriverUnreachable& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("no se pudo conectar con el controlador del navegador: ", 0),
        0u)
        << e.what();
  }
  EXPECT_FALSE(gone.has_session());

  FakeDriver driver;
  auto c = driver.client();
  EXPECT_TRUE(c->ready(2s));
  driver.server.route("/wd/session/s1", [](const PageRequest&) {
    return json(500,
                {{"value", {{"error", "unknown error"}, {"message", "chrome not reachable"}}}});
  });
  EXPECT_THROW(c->delete_session(), WebDriverError);
  EXPECT_FALSE(c->has_session());
  EXPECT_EQ(driver.server.requests().back().method, "DELETE");
  EXPECT_THROW(c->title(), WebDriverError);  // no session: nothing is sent
  EXPECT_EQ(driver.server.requests().back().method, "DELETE");
}

TEST(WebDriverClient, EachCommandGivesUpAtItsOwnLimitAndTheNextOneWorks) {
  struct Case {
    std::string path;  // never answered
    std::chrono::milliseconds page_load, script, margin, other;
    std::function<void(Client&)> call;
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"/url", 300ms, 30s, 200ms, 60s, [](Client& c) { c.navigate("http://x/"); }, 500ms},
      {"/execute/sync", 300ms, 1300ms, 200ms, 60s, [](Client& c) { c.execute("for(;;){}"); },
       1500ms},
      // The page-load timeout outgrows the limit of other commands.
      {"/element/e1/click", 2300ms, 30s, 200ms, 1s, [](Client& c) { c.click(Element{"e1"}); },
       2500ms},
  };
  FakeDriver driver;
  for (const auto& k : cases) driver.server.never_answer("/wd/session/s1" + k.path);
  driver.server.route("/wd/session/s1/title", [](const PageRequest&) {
    return json(200, {{"value", "T"}});
  });
  // Concurrently, each with its own client and connection, so the slowest sets the pace.
  std::vector<std::future<void>> runs;
  for (const auto& k : cases) {
    runs.push_back(std::async(std::launch::async, [&driver, &k] {
      auto c = driver.client();
      c->set_page_load_timeout(k.page_load);
      c->set_script_timeout(k.script);
      c->set_limits(k.margin, k.other);
      auto start = std::chrono::steady_clock::now();
      try {
        k.call(*c);
        ADD_FAILURE() << k.path << ": no error";
      } catch (const DriverUnreachable& e) {
        auto took = std::chrono::steady_clock::now() - start;
        const long long secs = (k.limit.count() + 999) / 1000;
        EXPECT_EQ(std::string(e.what()),
                  "el controlador del navegador no respondio en " + std::to_string(secs) + " s");
        EXPECT_GE(took, k.limit - 50ms) << k.path;
        EXPECT_LT(took, k.limit + 5s) << k.path;
      }
      EXPECT_EQ(c->title(), "T") << k.path;
    }));
  }
  for (auto& r : runs) r.get();
}

TEST(WebDriverLocators, AttributeEqualsWritesTheValueAsACssString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-id", R"([id="plain-id"])"},
      {R"(a"b\c)", R"([id="a\"b\\c"])"},
      {"l\xC3\xADnea\n2\t\x7F", "[id=\"l\xC3\xADnea\\a 2\\9 \\7f \"]"},
      {std::string("a\0b", 3),
       "[id=\"a\xEF\xBF\xBD"
       "b\"]"},
      {"", R"([id=""])"},
  };
  for (const auto& [value, selector] : cases) {
    EXPECT_EQ(attribute_equals("id", value), (Locator{"css selector", selector})) << selector;
  }
}

TEST(WebDriverLocators, OnlyTheW3cElementKeyMakesAnElement) {
  EXPECT_EQ(element_from(Element{"abc"}.to_json())->id, "abc");
  for (const Json& v : {Json{{"ELEMENT", "abc"}}, Json{{"shadow-6066-11e4-a52e-4f735466cecf", "s"}},
                        Json{{kKey, 5}}, Json("abc"), Json()}) {
    EXPECT_FALSE(element_from(v)) << v.dump();
  }
}

}  // namespace
}  // namespace tavro_agent::testing
