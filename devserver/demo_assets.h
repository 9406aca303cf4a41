#pragma once
// The demo pages (demo/), embedded at build time.

#include <string_view>

namespace radaduv::devserver::demo {

extern const std::string_view index_html;
extern const std::string_view reserva_html;
extern const std::string_view reserva_js;
extern const std::string_view cookies_html;
extern const std::string_view cookies_cmp_html;
extern const std::string_view cookies_js;
extern const std::string_view demo_css;

}  // namespace radaduv::devserver::demo
