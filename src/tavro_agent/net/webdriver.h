#pragma once
/// A small W3C WebDriver client: the commands the browser tools use, as JSON over one
/// kept-alive loopback connection to a local driver (chromedriver). Not thread-safe: the
/// browser session's lock serialises its users. Every command has a time limit of its own
/// (page-load or script timeout plus a margin, else 60 s), so a hung renderer cannot hold a
/// caller for ever.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::net::webdriver {

using base::Json;

/// A failure reported by the driver: the W3C error code ("no such element", "timeout",
/// "unexpected alert open", ...) and the driver's message, never its stack trace. what() is
/// the message.
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

/// The driver did not answer within our own limit, or its connection failed; the text is
/// Spanish and says which.
class DriverUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A W3C locator strategy and value.
struct Locator {
  std::string strategy;  ///< "css selector", "xpath", "link text", "tag name"
  std::string value;
  bool operator==(const Locator&) const = default;
};

/// The value of one answer of the driver: the "value" member of a JSON object with a status
/// below 400. Anything else throws WebDriverError, with the driver's code and message when the
/// body is a W3C error object.
Json read_answer(long status, const std::string& body);

Locator css(std::string selector);
Locator xpath(std::string expression);
/// A CSS attribute selector matching `attribute` equal to `value` exactly: W3C has no id or
/// name strategy. The value is written as a CSS string, quotes, backslashes and control
/// characters escaped: [id="a\"b"].
Locator attribute_equals(const std::string& attribute, const std::string& value);

/// The W3C keys of a reference to an element and to a shadow root, as the driver writes them
/// in results and takes them in script arguments.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
inline constexpr const char* kShadowRootKey = "shadow-6066-11e4-a52e-4f735466cecf";

/// A W3C element reference (its opaque id).
struct Element {
  std::string id;
  /// {kElementKey: id}, as scripts take it among their arguments.
  Json to_json() const;
};
/// The element a JSON value refers to, if it is an element reference.
std::optional<Element> element_from(const Json& value);

/// W3C key codes for send_keys.
inline constexpr const char* kEnter = "\xEE\x80\x87";      // U+E007
inline constexpr const char* kArrowDown = "\xEE\x80\x95";  // U+E015

class Client {
 public:
  /// `base_url`: the driver's address with its URL base, e.g. "http://127.0.0.1:9515/abc".
  explicit Client(std::string base_url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// The driver's /status "ready" flag; false when it does not answer (within `limit`).
  bool ready(std::chrono::milliseconds limit);

  /// POST /session with {"capabilities": {"alwaysMatch": capabilities}}.
  void new_session(const Json& capabilities);
  /// DELETE /session/{id}; forgets the session even when that fails (and rethrows).
  void delete_session();
  bool has_session() const { return !session_id_.empty(); }
  const std::string& session_id() const { return session_id_; }
  /// The driver's address with its URL base, no trailing slash (benchmarks post to it).
  const std::string& base_url() const { return base_url_; }

  void set_page_load_timeout(std::chrono::milliseconds t);
  void set_script_timeout(std::chrono::milliseconds t);
  std::chrono::milliseconds page_load_timeout() const { return page_load_timeout_; }

  /// Our own limits: `margin` beyond the page-load or script timeout (10 s: the driver's own
  /// time-out answer, and the stop of the load that precedes it, come first), and `other` for
  /// every other command (60 s, or the page-load timeout plus the margin when that is longer:
  /// the driver waits for a navigation that a click or a key started before it answers).
  void set_limits(std::chrono::milliseconds margin, std::chrono::milliseconds other);

  void navigate(const std::string& url);
  std::string current_url();
  std::string title();
  std::string page_source();
  void back();
  void forward();
  void refresh();

  /// Runs `script` as the body of a function with `args` (a JSON array); the result with the
  /// driver's conversion of page values (elements as references).
  Json execute(const std::string& script, const Json& args = Json::array());

  /// The first match; throws WebDriverError "no such element" when none.
  Element find_element(const Locator& locator);
  std::vector<Element> find_elements(const Locator& locator);
  bool is_displayed(const Element& e);
  bool is_enabled(const Element& e);
  void click(const Element& e);
  void clear(const Element& e);
  void send_keys(const Element& e, const std::string& text);

  /// The viewport as PNG, Base64 as the driver sends it.
  std::string screenshot_base64();

  /// Dismisses an open user prompt; throws "no such alert" when there is none.
  void dismiss_alert();

  /// Requests sent so far (benchmarks count the round trips of one tool call).
  long requests_sent() const { return requests_; }

 private:
  Json command(const std::string& method, const std::string& path, const Json* body,
               std::chrono::milliseconds limit);
  Json session_command(const std::string& method, const std::string& path,
                       const Json* body = nullptr, std::chrono::milliseconds limit = {});
  std::chrono::milliseconds navigation_limit() const;
  std::chrono::milliseconds script_limit() const;
  std::chrono::milliseconds other_limit() const;
  struct Connection;
  std::unique_ptr<Connection> conn_;
  std::string base_url_;
  std::string session_id_;
  std::chrono::milliseconds page_load_timeout_{300000};
  std::chrono::milliseconds script_timeout_{30000};
  std::chrono::milliseconds margin_{10000};
  std::chrono::milliseconds other_limit_{60000};
  long requests_ = 0;
};

}  // namespace tavro_agent::net::webdriver
