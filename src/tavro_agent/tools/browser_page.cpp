// The page tools. Each holds the driver lock for its whole run (waits included) through the
// Held it takes first; a tool that raises releases it on the way out.
#include "tavro_agent/tools/browser_page.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/browser_page_internal.h"
#include "tavro_agent/tools/browser_scripts.h"

namespace tavro_agent::tools::browser {

namespace wd = net::webdriver;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int64_t kMaxWaitSeconds = 120;  // the longest a load may take; the lock is held
constexpr milliseconds kPollEvery{300};
constexpr const char* kBadSelector = "selector invalido";

// Every a[href] in one round trip: resolved href, rendered text trimmed and cut by characters
// (never inside a surrogate pair), the first 200 with an href.
constexpr const char* kLinksScript = R"JS(
const out = [];
for (const a of document.querySelectorAll('a[href]')) {
  const href = typeof a.href === 'string' ? a.href : String(a.href && a.href.baseVal || '');
  if (!href) continue;
  let t = (a.innerText || '').trim();
  if (t.length > 120) t = Array.from(t.slice(0, 240)).slice(0, 120).join('');
  out.push({text: t.toWellFormed ? t.toWellFormed() : t, href: href.toWellFormed ? href.toWellFormed() : href});
  if (out.length >= 200) break;
}
return out;)JS";

// An XPath 1.0 literal for any text: XPath has no escapes, so a text holding both kinds of
// quote is glued together with concat().
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t q = text.find('\'', start);
    std::string part = text.substr(start, q == std::string::npos ? std::string::npos : q - start);
    if (!part.empty()) {
      out += (first ? "" : ", ") + ("'" + part + "'");
      first = false;
    }
    if (q == std::string::npos) break;
    out += (first ? "" : ", ") + std::string("\"'\"");
    first = false;
    start = q + 1;
  }
  return out + ")";
}

std::optional<wd::Locator> locator_of(const std::string& kind, const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (kind == "xpath") return wd::xpath(value);
  if (kind == "id" || kind == "name") return wd::attribute_equals(kind, value);
  if (kind == "text") return wd::xpath("//*[normalize-space(text())=" + xpath_literal(value) + "]");
  return wd::css(value);
}

Json with_page(Json r, wd::Client& d, bool title) {
  r["url"] = d.current_url();
  if (title) r["title"] = d.title();
  return r;
}

// Base64 without its padding is four characters for every three bytes.
size_t decoded_size(const std::string& b64) {
  size_t n = b64.size();
  size_t pad = 0;
  while (pad < 2 && n > pad && b64[n - 1 - pad] == '=') ++pad;
  return n / 4 * 3 - pad;
}

// Element, shadow-root, window and frame references as text, wherever they sit: they are
// handles into the page that mean nothing to the model.
void references_as_text(Json& v) {
  static const std::pair<const char*, const char*> kinds[] = {
      {wd::kElementKey, "element"},
      {wd::kShadowRootKey, "shadow root"},
      {"window-fcc6-11e5-b4f8-330a88ab9d7f", "window"},
      {"frame-075b-4da1-b6ba-e579c2d3230a", "frame"}};
  if (v.is_object()) {
    if (v.size() == 1) {
      for (const auto& [key, name] : kinds) {
        auto it = v.find(key);
        if (it != v.end() && it->is_string()) {
          v = std::string("<") + name + " " + it->get<std::string>() + ">";
          return;
        }
      }
    }
    for (auto& item : v) references_as_text(item);
  } else if (v.is_array()) {
    for (auto& item : v) references_as_text(item);
  }
}

Json read_page(std::string format, int64_t max_chars) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    format = base::to_lower(format);
    const size_t limit = static_cast<size_t>(std::max<int64_t>(1000, max_chars));
    Json text = nullptr;
    Json html = nullptr;
    if (format == "text" || format == "both") {
      Json t = d->execute("return document.body && document.body.innerText || '';");
      text = base::head_chars(t.is_string() ? t.get<std::string>() : std::string(), limit);
    }
    if (format == "html" || format == "both") html = base::head_chars(d->page_source(), limit);
    Json r = with_page(Json{{"success", true}}, *d, true);
    r["text"] = std::move(text);
    r["html"] = std::move(html);
    return r;
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

Json screenshot() {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    std::string png = d->screenshot_base64();
    Json r = Json{{"success", true}};
    r["_image"] = png;
    r["_mime"] = "image/png";
    r = with_page(std::move(r), *d, true);
    r["size_bytes"] = decoded_size(png);
    return r;
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

Json click(std::string selector, std::string by, int64_t timeout, bool forced) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    std::optional<wd::Locator> loc = parse_selector(selector, by);
    if (!loc) return failure(kBadSelector);
    wd::Element e = detail::wait_for(*d, *loc, detail::Until::clickable, timeout, selector);
    if (forced) {
      force_click(held, e);
    } else {
      d->click(e);
    }
    return with_page(Json{{"success", true}}, *d, false);
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

Json type(std::string selector, std::string text, std::string by, bool submit, bool clear,
          bool select_suggestion) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  if (looks_like_password(text)) {
    return failure("Texto sospechoso de contener password; usa gui_request_password.");
  }
  try {
    std::optional<wd::Locator> loc = parse_selector(selector, by);
    if (!loc) return failure(kBadSelector);
    wd::Element e = detail::wait_for(*d, *loc, detail::Until::visible, 5, selector);
    bool picked = type_into(held, e, text, submit, clear, select_suggestion);
    Json r = Json{{"success", true}};
    r["typed_chars"] = base::char_count(text);
    if (picked) r["note"] = detail::kSuggestionNote;
    return r;
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

// Failures reading the URL, the title or the links are left to the caller, as the history
// tools leave theirs.
Json extract(Json selectors, bool all_links) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  if (!selectors.is_null() && !selectors.is_object()) {
    return failure("selectors debe ser un objeto {nombre: selector CSS}");
  }
  Json r = with_page(Json{{"success", true}}, *d, true);
  Json fields = Json::object();
  if (selectors.is_object()) {
    for (const auto& [label, sel] : selectors.items()) {
      try {
        if (!sel.is_string()) throw std::runtime_error("el selector debe ser un texto");
        wd::Element e = d->find_element(wd::css(sel.get<std::string>()));
        Json t = d->execute(
            "const t = arguments[0].innerText; return typeof t === 'string' ? t : "
            "(arguments[0].textContent || '');",
            Json::array({e.to_json()}));
        fields[label] =
            base::head_chars(base::trim(t.is_string() ? t.get<std::string>() : ""), 4000);
      } catch (const std::exception& ex) {
        fields[label] = std::string("<error: ") + ex.what() + ">";
      }
    }
  }
  if (!fields.empty()) r["fields"] = std::move(fields);
  if (all_links) {
    Json raw = d->execute(kLinksScript);
    Json links = Json::array();
    if (raw.is_array()) {
      // Text before href, as the model reads them; the driver hands the members back sorted.
      for (const Json& l : raw)
        links.push_back(Json{{"text", l.value("text", "")}, {"href", l.value("href", "")}});
    }
    r["links"] = std::move(links);
  }
  return r;
}

Json get_links(Json /*limit: accepted; the list stops at 200 whatever it says*/) {
  return extract(nullptr, true);
}

Json wait_for(std::string selector, std::string by, int64_t timeout, std::string condition) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    std::optional<wd::Locator> loc = parse_selector(selector, by);
    if (!loc) return failure(kBadSelector);
    condition = base::to_lower(condition);
    detail::Until until = condition == "clickable" ? detail::Until::clickable
                          : condition == "present" ? detail::Until::present
                                                   : detail::Until::visible;
    detail::wait_for(*d, *loc, until, timeout, selector);
    return Json{{"success", true}};
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

Json execute_js(std::string script) {
  if (base::trim(script).empty()) return failure("script vacio");
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    Json result = d->execute(script);
    references_as_text(result);
    Json r = Json{{"success", true}};
    r["result"] = std::move(result);
    return r;
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

template <void (wd::Client::*Step)()>
Json history() {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  (d->*Step)();
  return with_page(Json{{"success", true}}, *d, false);
}

Json back() { return history<&wd::Client::back>(); }
Json forward() { return history<&wd::Client::forward>(); }
Json refresh() { return history<&wd::Client::refresh>(); }

Json scroll(std::string direction, int64_t amount) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    int64_t dy = direction == "down" ? amount : -amount;
    d->execute("window.scrollBy(0, " + std::to_string(dy) + ");");
    return Json{{"success", true}};
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

}  // namespace

namespace detail {

wd::Element wait_for(wd::Client& d, const wd::Locator& loc, Until until, int64_t timeout_s,
                     const std::string& selector) {
  const int64_t limit = std::clamp<int64_t>(timeout_s, 1, kMaxWaitSeconds);
  base::Clock& clock = base::Clock::steady();
  const base::CancellationToken never;
  const auto deadline = clock.now() + seconds(limit);
  for (;;) {
    std::vector<wd::Element> found = d.find_elements(loc);
    if (!found.empty()) {
      const wd::Element& e = found.front();
      try {
        if (until == Until::present) return e;
        if (d.is_displayed(e) && (until == Until::visible || d.is_enabled(e))) return e;
      } catch (const wd::WebDriverError& ex) {
        // Replaced between the lookup and the test: look again.
        if (ex.code() != "stale element reference") throw;
      }
    }
    const auto now = clock.now();
    if (now >= deadline) break;
    clock.sleep_for(std::min(kPollEvery, std::chrono::duration_cast<milliseconds>(deadline - now)),
                    never);
  }
  const char* what = until == Until::clickable ? "sea clickable"
                     : until == Until::present ? "este presente en la pagina"
                                               : "este visible";
  throw std::runtime_error("tiempo agotado tras " + std::to_string(limit) + " s esperando a que '" +
                           selector + "' " + what);
}

void pause(milliseconds d) {
  const base::CancellationToken never;
  base::Clock::steady().sleep_for(d, never);
}

}  // namespace detail

std::optional<wd::Locator> parse_selector(const std::string& selector, const std::string& by) {
  if (base::trim(selector).empty()) return std::nullopt;
  size_t eq = selector.find('=');
  if (eq != std::string::npos) {
    std::string kind = selector.substr(0, eq);
    if (kind == "css" || kind == "xpath" || kind == "id" || kind == "name" || kind == "text") {
      return locator_of(kind, selector.substr(eq + 1));
    }
  }
  return locator_of(base::to_lower(by), selector);
}

bool looks_like_password(const std::string& text) {
  std::string lower = base::to_lower(text);
  for (const char* word : {"password", "contrasena", "contraseña"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void force_click(Held& held, const wd::Element& e) {
  held.driver()->execute(std::string(scripts::force_click), Json::array({e.to_json()}));
}

bool type_into(Held& held, const wd::Element& e, const std::string& text, bool submit, bool clear,
               bool select_suggestion) {
  wd::Client& d = *held.driver();
  if (clear) d.clear(e);
  d.send_keys(e, text);
  if (select_suggestion) {
    // The list shows up a moment after the keystrokes; one Enter only, so a form that submits
    // on Enter is not sent twice.
    detail::pause(milliseconds(700));
    d.send_keys(e, wd::kArrowDown);
    detail::pause(milliseconds(200));
    d.send_keys(e, wd::kEnter);
    return true;
  }
  if (submit) d.send_keys(e, wd::kEnter);
  return false;
}

std::vector<ToolRow> page_rows() {
  return {
      tool_row("browser_read_page", false, "Leer texto o HTML de la pagina actual", &read_page,
               {optional("format", "text"), optional("max_chars", 12000)}),
      tool_row("browser_screenshot", false, "Captura PNG de la pagina (multimodal)", &screenshot,
               {}),
      tool_row("browser_click", false, "Click sobre un elemento por CSS/xpath/text", &click,
               {required("selector"), optional("by", "css"), optional("timeout", 5),
                optional("force_click", false)}),
      tool_row(
          "browser_type", false, "Escribir en un input", &type,
          {required("selector"), required("text"), optional("by", "css"), optional("submit", false),
           optional("clear", true), optional("select_suggestion", false)}),
      tool_row("browser_extract", false, "Extraer texto de varios selectores a la vez", &extract,
               {optional("selectors"), optional("all_links", false)}),
      tool_row("browser_get_links", false, "Listar todos los enlaces de la pagina", &get_links,
               {optional("limit", 200)}),
      tool_row("browser_wait_for", false, "Esperar a que un elemento aparezca", &wait_for,
               {required("selector"), optional("by", "css"), optional("timeout", 10),
                optional("condition", "visible")}),
      tool_row("browser_execute_js", false, "Ejecutar JavaScript en la pagina", &execute_js,
               {required("script")}),
      tool_row("browser_back", false, "Atras en la historia", &back, {}),
      tool_row("browser_forward", false, "Adelante en la historia", &forward, {}),
      tool_row("browser_refresh", false, "Recargar la pagina", &refresh, {}),
      tool_row("browser_scroll", false, "Scroll vertical", &scroll,
               {optional("direction", "down"), optional("amount", 800)}),
  };
}

}  // namespace tavro_agent::tools::browser
