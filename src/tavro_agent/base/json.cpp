/*
 * Serializes Json values with configurable indentation, separators and ASCII escaping, and parses
 * text without exceptions after a depth check. write walks objects and arrays recursively, sends
 * every key and string through append_escaped, and leaves other scalars to the library's own dump.
 * parse_or_discarded returns a discarded value for unparsable or over-deep text, and truthy treats
 * null, false, zero and empty strings, arrays and objects as false.
 */
#include "tavro_agent/base/json.h"

#include <cstdio>

#include "tavro_agent/base/text.h"

namespace tavro_agent::base {
namespace {

void append_escaped(std::string& out, const std::string& raw, bool ensure_ascii) {
  const std::string s = decode_utf8_lossy(raw);
  out.push_back('"');
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = utf8_sequence_length(c);
    // Without ensure_ascii the whole multibyte sequence is copied through as it is.
    if (!ensure_ascii) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    char32_t cp = decode_code_point(s, i);
    // Code points beyond U+FFFF become a UTF-16 surrogate pair. Example U+1F600: v = 0xF600, high
    // 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    }
    out += buf;
  }
  out.push_back('"');
}

void write(std::string& out, const Json& v, const DumpOptions& o, const std::string& item_sep,
           int level) {
  auto newline = [&](int lvl) {
    // A negative indent writes everything on one line; an indent of zero still breaks lines but
    // adds no spaces.
    if (o.indent >= 0) {
      out.push_back('\n');
      out.append(static_cast<size_t>(o.indent * lvl), ' ');
    }
  };
  switch (v.type()) {
    case Json::value_t::object: {
      // Empty containers are written as {} or [] with nothing inside, whatever the indent.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The item separator comes before the newline, so with indentation each separator ends the
        // previous line.
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        append_escaped(out, it.key(), o.ensure_ascii);
        out += o.key_separator;
        write(out, it.value(), o, item_sep, level + 1);
      }
      newline(level);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        write(out, e, o, item_sep, level + 1);
      }
      newline(level);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_escaped(out, v.get_ref<const std::string&>(), o.ensure_ascii);
      return;
    default:
      // Numbers, booleans and null use the library's own formatting.
      out += v.dump();
  }
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string item_sep = options.item_separator;
  // An empty item separator takes the default: "," when indenting, since the line break already
  // separates items, and ", " on one line.
  if (item_sep.empty()) item_sep = options.indent >= 0 ? "," : ", ";
  std::string out;
  write(out, value, options, item_sep, 0);
  return out;
}

namespace {

// Copying, comparing and writing a value recurse once per level, so a document nested deeper
// than this is refused before it is built (Python's json gives up near the same depth).
constexpr size_t kMaxJsonDepth = 1000;

// Counts brackets outside strings, skipping escaped characters inside them, and stops at the first
// bracket past max_depth. A stray closer never takes depth below zero. Only nesting is checked;
// syntax is left to the parser.
bool nesting_within(const std::string& text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

Json parse_or_discarded(const std::string& text) {
  // Too-deep text gets the same discarded result as unparsable text, so callers check a single
  // condition.
  if (!nesting_within(text, kMaxJsonDepth)) return Json(Json::value_t::discarded);
  // With allow_exceptions false, a parse error returns a discarded value instead of throwing.
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    // Any remaining type counts as true.
    default: return true;
  }
}

}  // namespace tavro_agent::base
