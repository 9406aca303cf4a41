/*
 * Turns the child's hex lines back into their bytes, one string per line. Each pair of lowercase
 * hex digits becomes one byte, a CR is dropped so that CR LF output reads like LF, and each LF
 * closes a line. A digit with no partner before a line end is skipped. A last line without LF is
 * still kept, so "4162\r\n00" gives {"Ab", "\0"}.
 */
#include <string>
#include <vector>

#include "contract/contract_platform.h"

namespace tavro_agent::contract {

std::vector<std::string> unhex_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
      open = false;
    } else if (c == '\r') {
      continue;
    } else if (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') {
      cur.push_back(static_cast<char>(digit(c) * 16 + digit(text[i + 1])));
      ++i;
      open = true;
    }
  }
  if (open || !cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace tavro_agent::contract
