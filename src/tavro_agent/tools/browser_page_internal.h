#pragma once
// What the page tools share with the id tools beyond browser_page.h: the element waits and
// the pauses of the suggestion keystrokes.

#include <chrono>
#include <cstdint>
#include <string>

#include "tavro_agent/net/webdriver.h"

namespace tavro_agent::tools::browser::detail {

inline constexpr const char* kSuggestionNote =
    "Sugerencia seleccionada con teclado (ArrowDown+Enter).";
inline constexpr const char* kScrollToCentre = "arguments[0].scrollIntoView({block:'center'});";

enum class Until { present, visible, clickable };

/// Polls (about every 0.3 s) for the first match of `loc` to meet `until`, for
/// `timeout_s` seconds brought into 1..120. Throws, in Spanish, what it awaited, for which
/// `selector` and how long, when that runs out; driver failures pass through.
net::webdriver::Element wait_for(net::webdriver::Client& d, const net::webdriver::Locator& loc,
                                 Until until, int64_t timeout_s, const std::string& selector);

/// Sleeps on the process's clock.
void pause(std::chrono::milliseconds d);

}  // namespace tavro_agent::tools::browser::detail
