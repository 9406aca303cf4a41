#pragma once
/// The page tools: read, screenshot, click, type, extract, links, wait, scripts, history and
/// scrolling, on the page the browser session shows. Also what the id tools share with them:
/// the forced click and typing into an element.

#include <optional>
#include <string>
#include <vector>

#include "tavro_agent/net/webdriver.h"
#include "tavro_agent/tools/browser_session.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::browser {

/// The locator of a selector text ("css=", "xpath=", "id=", "name=", "text=" prefixes, else
/// of kind `by`); nothing for an empty selector.
std::optional<net::webdriver::Locator> parse_selector(const std::string& selector,
                                                      const std::string& by = "css");

/// True when the lower-cased text (Unicode lower-casing) holds "password", "contrasena" or
/// "contraseña".
bool looks_like_password(const std::string& text);

/// Runs the forced-click script (pointer and mouse events at the element's centre) on `e`.
void force_click(Held& held, const net::webdriver::Element& e);

/// Clears (when asked) and types `text` into `e`, then ArrowDown+Enter for a suggestion or
/// Enter for submit. Returns true when a suggestion was picked.
bool type_into(Held& held, const net::webdriver::Element& e, const std::string& text,
               bool submit, bool clear, bool select_suggestion);

/// The page tools' rows, in catalogue order.
std::vector<ToolRow> page_rows();

}  // namespace tavro_agent::tools::browser
