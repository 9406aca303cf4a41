// Custom-tool files: the metadata line must be one Python string literal that the loader's
// json.loads reads back as the metadata, the body of `run` keeps every line of the code, and
// the key of a name keeps to its alphabet and length.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tavro_agent/tools/_strip.h"
#include "tavro_agent/tools/custom.h"

namespace base = tavro_agent::base;
namespace tools = tavro_agent::tools;
using fuzz::Json;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What Python makes of a str literal, for the escapes that repr() writes; anything else
// (a raw line break or control character, another escape, a stray quote) is a broken file.
std::string python_literal_value(const std::string& lit) {
  FUZZ_CHECK(lit.size() >= 2 && (lit[0] == '\'' || lit[0] == '"') && lit.back() == lit[0]);
  const char quote = lit[0];
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lit[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != static_cast<unsigned char>(quote));
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    FUZZ_CHECK(i + 2 < lit.size());
    char e = lit[++i];
    size_t digits = 0;
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out += e;
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(i + digits < lit.size() - 1);
    uint32_t cp = 0;
    for (size_t k = 0; k < digits; ++k) {
      int v = hex_value(lit[++i]);
      FUZZ_CHECK(v >= 0);
      cp = cp * 16 + static_cast<uint32_t>(v);
    }
    FUZZ_CHECK(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
    base::append_utf8(out, cp);
  }
  return out;
}

void check_slug(const std::string& name) {
  std::string slug = tools::custom_slug(name);
  FUZZ_CHECK(!slug.empty() && slug.size() <= 48);
  FUZZ_CHECK(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos);
  FUZZ_CHECK(slug == "tool" || (slug.front() != '_' && slug.back() != '_') || slug.size() == 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::pieces(fuzz::bytes(data, size), 2);
  const std::string head = base::decode_utf8_lossy(parts[0]);
  const std::string code = base::decode_utf8_lossy(parts[1]);
  check_slug(head);

  Json meta = base::parse_or_discarded(head);
  if (meta.is_discarded() || !meta.is_object()) {
    meta = Json::object();
    meta["name"] = tools::custom_slug(head);
    meta["description"] = base::head_chars(head, 240);
    meta["parameters"] = Json::object();
    meta["parameters"]["properties"] = Json::object();
    meta["parameters"]["properties"][head] = Json::object();
  }
  const std::string file = tools::custom_tool_file(meta, code);
  std::vector<std::string> lines = base::split_lines(file);
  FUZZ_CHECK(lines.size() >= 6);
  const std::string open = "__radaduv_tool__ = _json.loads(";
  FUZZ_CHECK(base::starts_with(lines[2], open) && base::ends_with(lines[2], ")"));
  const std::string lit = lines[2].substr(open.size(), lines[2].size() - open.size() - 1);
  const std::string text = python_literal_value(lit);
  base::DumpOptions opts;
  opts.ensure_ascii = false;
  FUZZ_CHECK(text == base::dumps(meta, opts));
  Json read = Json::parse(text);
  FUZZ_CHECK(read == meta);

  // The body: one line per line of the code, indented, blank lines left empty. (Property
  // names go into the signature as they are; one with a line break spans lines.)
  FUZZ_CHECK(lines[3].empty() && lines[4].empty() && base::starts_with(lines[5], "def run("));
  auto params = meta.find("parameters");
  const std::string sig = tools::custom_signature(params != meta.end() ? *params : Json());
  if (base::split_lines(sig).size() != 1) return 0;
  std::vector<std::string> code_lines = base::split_lines(code);
  FUZZ_CHECK(lines.size() == 6 + code_lines.size());
  for (size_t i = 0; i < code_lines.size(); ++i) {
    const std::string& got = lines[6 + i];
    FUZZ_CHECK(got.empty() ? tools::strip_unicode(code_lines[i]).empty()
                           : got == "    " + code_lines[i]);
  }
  return 0;
}
