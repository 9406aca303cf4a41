#pragma once
/// Trimming with Unicode white space (what Python's str.strip() removes), for names and
/// texts that the model writes.

#include <string>
#include <string_view>

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools {

inline std::string strip_unicode(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t i = b;
    if (!base::is_space(base::decode_code_point(s, i))) break;
    b = i;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!base::is_space(base::decode_code_point(s, i))) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace tavro_agent::tools
