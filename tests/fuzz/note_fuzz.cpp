// Note files: splitting any text into header and body, the file-name form of a name, the
// snippet of a search, and the round trip of what save_memory writes.
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/tools/_strip.h"
#include "tavro_agent/tools/memory.h"

namespace base = tavro_agent::base;
namespace tools = tavro_agent::tools;
using fuzz::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw = fuzz::bytes(data, size);
  // Notes are read with lossy decoding, as read_note does.
  const std::string text = base::decode_utf8_lossy(raw);
  tools::NoteParts parts = tools::split_note(text);
  FUZZ_CHECK(parts.header.is_object());
  FUZZ_CHECK(base::is_valid_utf8(parts.body));
  if (!base::starts_with(text, "---") || text.find("---", 3) == std::string::npos) {
    FUZZ_CHECK(parts.body == text && parts.header.empty());
  } else {
    FUZZ_CHECK(parts.body == tools::strip_unicode(parts.body));
  }

  auto p = fuzz::pieces(text, 4);
  const std::string& name = p[0];
  const std::string& type = p[1];
  const std::string& description = p[2];
  const std::string& content = p[3];

  const std::string key = tools::note_name(name);
  FUZZ_CHECK(!key.empty() && base::char_count(key) <= 80);
  for (char32_t cp : base::to_u32(key))
    FUZZ_CHECK(base::is_letter(cp) || base::is_number(cp) || cp == U'-' || cp == U'_');

  const std::string query = base::to_lower(type);
  FUZZ_CHECK(base::char_count(query) == base::char_count(type));
  const std::string snippet = tools::note_snippet(content, query);
  FUZZ_CHECK(base::char_count(snippet) <= 240);
  FUZZ_CHECK(content.find(snippet) != std::string::npos);

  Json header = Json::object();
  header["name"] = key;
  header["type"] = type.empty() ? "note" : type;
  header["description"] = tools::strip_unicode(description);
  header["saved_at"] = "2026-01-31T14:05:09";
  const std::string file = tools::note_file_text(header, content);
  FUZZ_CHECK(base::ends_with(file, "\n"));
  tools::NoteParts back = tools::split_note(file);
  // A header whose text holds "---" cannot be split back: that is the format's limit.
  const std::string header_text = file.substr(4, file.find("\n---\n\n") - 4);
  if (header_text.find("---") == std::string::npos) {
    FUZZ_CHECK(back.header == header);
    FUZZ_CHECK(fuzz::keys_of(back.header) ==
               (std::vector<std::string>{"name", "type", "description", "saved_at"}));
    FUZZ_CHECK(back.body == tools::strip_unicode(content));
  }
  return 0;
}
