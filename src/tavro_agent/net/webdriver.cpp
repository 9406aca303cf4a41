/*
 * Speaks the W3C WebDriver HTTP protocol to a local driver. Each public method builds a JSON body,
 * and `session_command` prefixes "/session/{id}" and picks a time limit. `command` sends one
 * request over the kept-alive connection and turns transport failures into `DriverUnreachable`.
 * `read_answer` unwraps "value" or throws `WebDriverError`. The limits derive from the page-load
 * and script timeouts the client records, so `new_session` must come before any session command.
 * Free helpers build locators and element references.
 */
#include "tavro_agent/net/webdriver.h"

#include <algorithm>
#include <cstdio>

#include "tavro_agent/net/http.h"

namespace tavro_agent::net::webdriver {

namespace {

// Rounds up to whole seconds, with a minimum of 1. For example, 1500 ms gives "2", while 200 ms
// and 0 ms give "1".
std::string seconds_text(std::chrono::milliseconds limit) {
  long long s = (limit.count() + 999) / 1000;
  return std::to_string(s < 1 ? 1 : s);
}

// The driver's own failure: the W3C error object, else the status.
[[noreturn]] void throw_driver_error(long status, const Json& doc) {
  // Needs {"value": {"error": string}}. Without a string "message", the code doubles as the
  // message: {"value":{"error":"no such element"}} yields both as "no such element".
  if (doc.is_object() && doc.contains("value") && doc["value"].is_object()) {
    const Json& v = doc["value"];
    if (v.contains("error") && v["error"].is_string()) {
      std::string message = v.contains("message") && v["message"].is_string()
                                ? v["message"].get<std::string>()
                                : v["error"].get<std::string>();
      throw WebDriverError(v["error"].get<std::string>(), message);
    }
  }
  // Reached for bodies that are not JSON or lack a W3C error object. Only the HTTP status is
  // reported.
  throw WebDriverError("unknown error", "respuesta no valida del controlador del navegador (HTTP " +
                                            std::to_string(status) + ")");
}

}  // namespace

Json read_answer(long status, const std::string& body) {
  Json doc = base::parse_or_discarded(body);
  // A 200 whose body lacks "value" also throws. A body that does not parse is passed on as null,
  // so the generic branch answers.
  if (status >= 400 || doc.is_discarded() || !doc.is_object() || !doc.contains("value"))
    throw_driver_error(status, doc.is_discarded() ? Json() : doc);
  return std::move(doc["value"]);
}

Locator css(std::string selector) { return {"css selector", std::move(selector)}; }

Locator xpath(std::string expression) { return {"xpath", std::move(expression)}; }

Locator attribute_equals(const std::string& attribute, const std::string& value) {
  // The serialisation of a CSS string (CSSOM): a NUL cannot be written, control characters
  // become hex escapes whose trailing space ends them, quote and backslash are escaped.
  std::string out = "[" + attribute + "=\"";
  // Iterates unsigned bytes, so UTF-8 sequences above 0x7F are copied unchanged.
  for (unsigned char c : value) {
    if (c == 0) {
      // A NUL byte becomes this fixed three-byte sequence.
      out += "\xEF\xBF\xBD";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      // A line feed (0x0A) becomes "\a " and DEL becomes "\7f ". Eight bytes hold the backslash,
      // two hex digits, the space and the terminator.
      std::snprintf(hex, sizeof hex, "\\%x ", c);
      out += hex;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"]";
  return css(std::move(out));
}

Json Element::to_json() const { return Json{{kElementKey, id}}; }

// Only an object with a string under `kElementKey` qualifies, so a shadow-root reference gives
// nullopt.
std::optional<Element> element_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(kElementKey);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return Element{it->get<std::string>()};
}

struct Client::Connection {
  KeepAliveConnection http;
};

Client::Client(std::string base_url)
    : conn_(std::make_unique<Connection>()), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Client::~Client() = default;

void Client::set_limits(std::chrono::milliseconds margin, std::chrono::milliseconds other) {
  margin_ = margin;
  other_limit_ = other;
}

// With the defaults, 300000 + 10000 = 310000 ms.
std::chrono::milliseconds Client::navigation_limit() const { return page_load_timeout_ + margin_; }

std::chrono::milliseconds Client::script_limit() const { return script_timeout_ + margin_; }

// With the defaults, max(60000, 310000) = 310000 ms.
std::chrono::milliseconds Client::other_limit() const {
  // The driver waits for a navigation a click or a key started before it answers any
  // command, for up to the page-load timeout.
  return std::max(other_limit_, navigation_limit());
}

Json Client::command(const std::string& method, const std::string& path, const Json* body,
                     std::chrono::milliseconds limit) {
  Request req;
  req.method = method;
  req.url = base_url_ + path;
  req.no_proxy = true;
  req.timeout = limit;
  req.headers = {{"Accept", "application/json"}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    // Text from a page or the model may carry invalid UTF-8: sent replaced, never refused.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Counted before sending, so failed requests count too.
  ++requests_;
  Response res;
  try {
    res = conn_->http.request(req);
  } catch (const TransportError& e) {
    // The timeout text names the limit in whole seconds. Other transport errors carry the
    // transport's own message.
    if (e.timed_out())
      throw DriverUnreachable("el controlador del navegador no respondio en " +
                              seconds_text(limit) + " s");
    throw DriverUnreachable(std::string("no se pudo conectar con el controlador del navegador: ") +
                            e.what());
  }
  return read_answer(res.status, res.body);
}

Json Client::session_command(const std::string& method, const std::string& path, const Json* body,
                             std::chrono::milliseconds limit) {
  if (session_id_.empty())
    throw WebDriverError("invalid session id", "no hay sesion del navegador");
  // A zero limit (the default argument) means `other_limit()`.
  if (limit.count() == 0) limit = other_limit();
  return command(method, "/session/" + session_id_ + path, body, limit);
}

bool Client::ready(std::chrono::milliseconds limit) {
  // Every exception, including an unreachable driver or a driver error, becomes false. So does an
  // answer without a true "ready".
  try {
    Json v = command("GET", "/status", nullptr, limit);
    return v.is_object() && v.value("ready", false);
  } catch (const std::exception&) {
    return false;
  }
}

void Client::new_session(const Json& capabilities) {
  Json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  Json v = command("POST", "/session", &body, other_limit());
  // On success the new id replaces `session_id_`. Any previous id is dropped without a DELETE.
  if (!v.is_object() || !v.contains("sessionId") || !v["sessionId"].is_string())
    throw WebDriverError("session not created", "el controlador del navegador no dio una sesion");
  session_id_ = v["sessionId"].get<std::string>();
}

void Client::delete_session() {
  if (session_id_.empty()) return;
  std::string id;
  // Cleared before the request, so a failed DELETE still leaves `has_session()` false and a repeat
  // call returns at once.
  id.swap(session_id_);
  command("DELETE", "/session/" + id, nullptr, other_limit());
}

void Client::set_page_load_timeout(std::chrono::milliseconds t) {
  Json body = {{"pageLoad", t.count()}};
  session_command("POST", "/timeouts", &body);
  // Recorded only after the driver accepts it, so `navigation_limit` never reflects a timeout the
  // driver refused.
  page_load_timeout_ = t;
}

void Client::set_script_timeout(std::chrono::milliseconds t) {
  Json body = {{"script", t.count()}};
  session_command("POST", "/timeouts", &body);
  script_timeout_ = t;
}

void Client::navigate(const std::string& url) {
  Json body = {{"url", url}};
  session_command("POST", "/url", &body, navigation_limit());
}

std::string Client::current_url() {
  Json v = session_command("GET", "/url");
  // A non-string value gives an empty string rather than an error.
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Client::title() {
  Json v = session_command("GET", "/title");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Client::page_source() {
  Json v = session_command("GET", "/source");
  return v.is_string() ? v.get<std::string>() : std::string();
}

void Client::back() {
  // These POSTs need a JSON body even though it is empty. They use the navigation limit because
  // the driver waits for the load.
  Json body = Json::object();
  session_command("POST", "/back", &body, navigation_limit());
}

void Client::forward() {
  Json body = Json::object();
  session_command("POST", "/forward", &body, navigation_limit());
}

void Client::refresh() {
  Json body = Json::object();
  session_command("POST", "/refresh", &body, navigation_limit());
}

Json Client::execute(const std::string& script, const Json& args) {
  // A lone value is the script's one argument.
  Json list = args.is_array() ? args : args.is_null() ? Json::array() : Json::array({args});
  Json body = {{"script", script}, {"args", std::move(list)}};
  return session_command("POST", "/execute/sync", &body, script_limit());
}

Element Client::find_element(const Locator& locator) {
  Json body = {{"using", locator.strategy}, {"value", locator.value}};
  // A "no such element" answer throws from `read_answer`. A value that is not an element reference
  // throws here.
  Json v = session_command("POST", "/element", &body);
  auto e = element_from(v);
  if (!e) throw WebDriverError("unknown error", "el controlador del navegador no dio un elemento");
  return *e;
}

std::vector<Element> Client::find_elements(const Locator& locator) {
  Json body = {{"using", locator.strategy}, {"value", locator.value}};
  Json v = session_command("POST", "/elements", &body);
  std::vector<Element> out;
  // A non-array answer gives an empty vector. Items that are not element references are skipped.
  if (v.is_array())
    for (const auto& item : v)
      if (auto e = element_from(item)) out.push_back(*e);
  return out;
}

bool Client::is_displayed(const Element& e) {
  Json v = session_command("GET", "/element/" + e.id + "/displayed");
  // A non-boolean answer counts as false.
  return v.is_boolean() && v.get<bool>();
}

bool Client::is_enabled(const Element& e) {
  Json v = session_command("GET", "/element/" + e.id + "/enabled");
  return v.is_boolean() && v.get<bool>();
}

void Client::click(const Element& e) {
  Json body = Json::object();
  // Uses `other_limit`, which covers a navigation the click starts.
  session_command("POST", "/element/" + e.id + "/click", &body);
}

void Client::clear(const Element& e) {
  Json body = Json::object();
  session_command("POST", "/element/" + e.id + "/clear", &body);
}

void Client::send_keys(const Element& e, const std::string& text) {
  // `text` may carry key codes such as `kEnter`.
  Json body = {{"text", text}};
  session_command("POST", "/element/" + e.id + "/value", &body);
}

std::string Client::screenshot_base64() {
  Json v = session_command("GET", "/screenshot");
  return v.is_string() ? v.get<std::string>() : std::string();
}

void Client::dismiss_alert() {
  Json body = Json::object();
  session_command("POST", "/alert/dismiss", &body);
}

}  // namespace tavro_agent::net::webdriver
