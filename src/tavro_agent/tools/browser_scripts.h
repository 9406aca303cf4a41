#pragma once
/// The scripts the browser tools run in pages, embedded at build time from browser_js/*.js.

#include <string_view>

namespace tavro_agent::tools::browser::scripts {

extern const std::string_view annotate;          ///< marks, stores and describes the elements
extern const std::string_view annotate_cleanup;  ///< removes the marks only
extern const std::string_view dismiss_cookies;   ///< clicks a consent button, best effort
extern const std::string_view force_click;       ///< pointer and mouse events at the centre

}  // namespace tavro_agent::tools::browser::scripts
