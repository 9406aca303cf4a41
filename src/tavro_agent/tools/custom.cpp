// Custom tools: the file format and the three tools that manage them.
#include "tavro_agent/tools/custom.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <utf8proc.h>

#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/time_format.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/_strip.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace fs = std::filesystem;

namespace {

// kSlugChars caps a slug after its ends are trimmed; kDescriptionChars caps the stored
// description.
constexpr size_t kSlugChars = 48;
constexpr size_t kDescriptionChars = 240;

// ASCII only: each byte of a multibyte UTF-8 character fails this test, so "día" becomes "d_a".
bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// str.isprintable(): everything but control, format, surrogate, private-use, unassigned and
// separator characters other than the blank.
bool printable(char32_t cp) {
  // The blank is let through by hand because its category, ZS, is rejected below.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

}  // namespace

// The creation error is ignored on purpose: the path is returned either way.
fs::path CUSTOM_DIR() {
  fs::path dir = APP_DIR() / "custom_tools";
  std::error_code ec;
  fs::create_directories(dir, ec);  // writers report their own errors
  return dir;
}

// Worked example: " Mi Tool!! v2 " is stripped, then M,i give "mi", the blank opens a run with
// "_", "tool" follows, "!! " is one run giving one "_", then "v2": "mi_tool_v2".
std::string custom_slug(const std::string& name) {
  std::string s = strip_unicode(name), out;
  bool in_run = false;
  for (char c : s) {
    if (is_slug_char(c)) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  out = base::trim_chars(out, "_");
  if (out.size() > kSlugChars) out.resize(kSlugChars);
  // A name with no slug characters, such as "!!!", trims to empty and gets "tool".
  return out.empty() ? "tool" : out;
}

// Every property defaults to None, so the model may leave any argument out; for {"properties":
// {"a": {}, "b": {}}} this yields "a=None, b=None", and anything that is not an object with an
// object "properties" yields "**kwargs".
std::string custom_signature(const Json& parameters) {
  std::string sig;
  if (parameters.is_object()) {
    auto props = parameters.find("properties");
    if (props != parameters.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        if (!sig.empty()) sig += ", ";
        sig += it.key() + "=None";
      }
    }
  }
  return sig.empty() ? "**kwargs" : sig;
}

std::string python_repr(const std::string& text) {
  std::string s = base::decode_utf8_lossy(text);
  bool has_single = s.find('\'') != std::string::npos;
  // Like Python's repr, double quotes are used only when the text holds a single quote and no
  // double quote: it's gives "it's".
  char quote = has_single && s.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // decode_code_point advances i past one code point, so s[start, i) is that point's original
    // bytes, copied unchanged when printable.
    char32_t cp = base::decode_code_point(s, i);
    char buf[16];
    if (cp == U'\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x80 || printable(cp)) {
      out.append(s, start, i - start);
    } else {
      const char* fmt = cp < 0x100 ? "\\x%02x" : cp < 0x10000 ? "\\u%04x" : "\\U%08x";
      std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned>(cp));
      out += buf;
    }
  }
  return out + quote;
}

// The host's loader needs the module-level __radaduv_tool__ dict and a callable run; code lines
// are indented four spaces into run's body, and lines that strip to empty are left empty.
std::string custom_tool_file(const Json& meta, const std::string& code) {
  std::string out = "\"\"\"Custom tool generated at runtime.\"\"\"\n";
  out += "import json as _json\n";
  base::DumpOptions opts;
  // Non-ASCII stays literal in the JSON; python_repr then escapes only what is not printable.
  opts.ensure_ascii = false;
  out += "__radaduv_tool__ = _json.loads(" + python_repr(base::dumps(meta, opts)) + ")\n";
  out += "\n\n";
  auto params = meta.find("parameters");
  out += "def run(" + custom_signature(params != meta.end() ? *params : Json()) + "):\n";
  for (const auto& line : base::split_lines(code)) {
    if (!strip_unicode(line).empty()) out += "    " + line;
    out += "\n";
  }
  return out;
}

Json create_custom_tool(std::string name, std::string description, std::string code,
                        std::optional<Json> parameters, bool requires_confirm) {
  std::string slug = custom_slug(name);
  // Checked before anything is written, so empty code leaves no file.
  if (strip_unicode(code).empty()) return failure("code vacio");
  Json meta = Json::object();
  meta["name"] = slug;
  meta["description"] = base::head_chars(strip_unicode(description), kDescriptionChars);
  // Missing or non-truthy parameters get an empty object schema, which custom_signature turns into
  // "**kwargs".
  if (parameters && base::truthy(*parameters)) {
    meta["parameters"] = *parameters;
  } else {
    meta["parameters"] = Json::parse(R"({"type": "object", "properties": {}, "required": []})");
  }
  meta["requires_confirm"] = requires_confirm;
  meta["created_at"] = base::utc_now_iso();
  fs::path file = CUSTOM_DIR() / (slug + ".py");
  // Written before the reload so the reload reads it; an existing tool with the same slug is
  // overwritten.
  base::write_file_atomic(file, custom_tool_file(meta, code));

  Json report;
  try {
    // If the reload throws, the new file is deleted and the exception propagates to the caller.
    report = CustomTools::instance().reload();
  } catch (...) {
    std::error_code ec;
    fs::remove(file, ec);  // a tool that was not created leaves no file behind
    throw;
  }
  Json details = Json::array();
  for (const auto& e : report["errors"]) {
    // Errors are matched by the file's UTF-8 path, the same form the reload puts in "file".
    if (e["file"] == files_detail::utf8(file)) details.push_back(e);
  }
  if (!details.empty()) {
    std::error_code ec;
    fs::remove(file, ec);  // a failure to delete is ignored
    Json r = failure("El codigo tiene errores; tool no creada.");
    r["details"] = std::move(details);
    return r;
  }
  Json r = Json::object();
  r["success"] = true;
  r["name"] = slug;
  r["path"] = files_detail::utf8(file);
  // "active" tells whether the key is in the loaded table after the reload.
  r["active"] = CustomTools::instance().is_loaded(slug);
  return r;
}

Json list_custom_tools() {
  // Reloading first makes the list include files written or changed since the last reload.
  CustomTools::instance().reload();
  Json tools = CustomTools::instance().list_loaded();
  Json r = Json::object();
  r["success"] = true;
  r["count"] = tools.size();
  r["tools"] = std::move(tools);
  return r;
}

Json delete_custom_tool(std::string name) {
  // The name is slugged exactly as at creation, so "Mi Tool" deletes mi_tool.py.
  if (!CustomTools::instance().remove_tool(custom_slug(name))) return failure("tool no existe");
  Json r = Json::object();
  r["success"] = true;
  return r;
}

namespace {

class Source : public CustomToolSource {
 public:
  std::optional<ToolEntry> get_custom(const std::string& name) override {
    auto tool = CustomTools::instance().get_custom(name);
    if (!tool) return std::nullopt;
    // Only runner, confirmation flag and description pass to the registry; the rest of the
    // metadata stays with CustomTools.
    return ToolEntry{tool->runner, tool->requires_confirm, tool->description};
  }
  void reload() override { CustomTools::instance().reload(); }
};

}  // namespace

// Each call makes a new adapter, but all of them use the one process-wide CustomTools table.
std::shared_ptr<CustomToolSource> custom_tool_source() { return std::make_shared<Source>(); }

std::vector<ToolRow> custom_tool_rows(base::Os) {
  // Called only so the folder exists before any tool is used.
  CUSTOM_DIR();
  return {
      tool_row("create_custom_tool", false,
               "Generar una nueva tool persistente que podras invocar despues", create_custom_tool,
               {required("name"), required("description"), required("code"),
                optional("parameters"), optional("requires_confirm", false)}),
      tool_row("list_custom_tools", false, "Listar las tools custom guardadas localmente",
               list_custom_tools, {}),
      tool_row("delete_custom_tool", true, "Borrar una tool custom (destructivo)",
               delete_custom_tool, {required("name")}),
  };
}

// The rows come through custom_tool_rows, which takes the OS but does not use it.
ToolGroup custom_group() { return ToolGroup{"custom", custom_tool_rows}; }

}  // namespace tavro_agent::tools
