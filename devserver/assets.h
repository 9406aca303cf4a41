#pragma once
// Files embedded at build time: the console page (console/) and the tool catalogue, which is
// the output of `radaduv-tool --list` of the same build.

#include <string_view>

namespace radaduv::devserver::assets {

extern const std::string_view console_html;
extern const std::string_view console_js;
extern const std::string_view screen_js;
extern const std::string_view console_css;
extern const std::string_view catalogue_json;

}  // namespace radaduv::devserver::assets
