/*
 * Keeps persistent notes as .md files in MEMORY_DIR, each a JSON header between "---" lines
 * followed by the body. note_name turns any caller-supplied name into the file stem, so save,
 * recall and delete reach the same file for the same name. split_note and note_file_text are the
 * read and write halves of the file format. Listing and searching walk the folder through
 * note_files, and memory_tool_rows creates the folder before registering the four tools.
 */
#include "tavro_agent/tools/memory.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/time_format.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/_strip.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace fs = std::filesystem;

namespace {

// Limit on code points, not bytes, for note_name.
constexpr size_t kNoteNameChars = 80;
constexpr size_t kPreviewChars = 200;
// A search snippet is 240 characters and starts up to 60 characters before the match.
constexpr size_t kSnippetChars = 240;
constexpr size_t kSnippetLead = 60;

// On Windows the extension check ignores case, so "A.MD" counts. Elsewhere only a lower-case ".md"
// does.
bool is_note_file(const fs::path& p) {
  std::string name = files_detail::utf8(p.filename());
  if (base::is_win()) name = base::to_lower(name);
  return base::ends_with(name, ".md");
}

// Drops the last three bytes, the ".md" extension. This holds only for names is_note_file
// accepted: on Windows "A.MD" gives "A".
std::string stem_of(const fs::path& p) {
  std::string name = files_detail::utf8(p.filename());
  return name.substr(0, name.size() - 3);
}

// The note files in the order the folder lists them.
std::vector<fs::path> note_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  // The walk stops quietly at the first error, so an unreadable folder gives an empty or partial
  // list.
  for (fs::directory_iterator it(MEMORY_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_note_file(it->path())) out.push_back(it->path());
  }
  return out;
}

std::string read_note(const fs::path& p) {
  return base::decode_utf8_lossy(files_detail::read_all(p));
}

// A header member that is a missing, null or empty value counts as absent.
Json member_or(const Json& header, const char* key, Json fallback) {
  auto it = header.find(key);
  if (it == header.end() || !base::truthy(*it)) return fallback;
  return *it;
}

}  // namespace

// Tries to create the folder on every call and ignores a failure here.
fs::path MEMORY_DIR() {
  fs::path dir = APP_DIR() / "memory";
  std::error_code ec;
  fs::create_directories(dir, ec);  // writers report their own errors
  return dir;
}

// Works per code point after strip_unicode and lower-casing, so "Mi Nota!" becomes "mi_nota_".
// Counting code points keeps a multi-byte letter whole within the 80 limit.
std::string note_name(const std::string& name) {
  std::string lowered = base::to_lower(strip_unicode(base::decode_utf8_lossy(name)));
  std::string out;
  size_t count = 0, i = 0;
  while (i < lowered.size() && count < kNoteNameChars) {
    size_t start = i;
    char32_t cp = base::decode_code_point(lowered, i);
    if (base::is_letter(cp) || base::is_number(cp) || cp == U'-' || cp == U'_') {
      out.append(lowered, start, i - start);
    } else {
      out += '_';
    }
    ++count;
  }
  return out.empty() ? "note" : out;
}

NoteParts split_note(const std::string& text) {
  NoteParts parts;
  // A header exists only when the text begins with "---" and a second "---" follows at offset 3 or
  // later. Otherwise the whole untrimmed text is the body.
  size_t first = text.rfind("---", 0) == 0 ? 0 : std::string::npos;
  size_t second = first == 0 ? text.find("---", 3) : std::string::npos;
  if (second == std::string::npos) {
    parts.body = text;
    return parts;
  }
  // The header is the text between the markers. If it is not a JSON object, the header stays
  // empty, but the body is still cut after the second marker.
  Json header = base::parse_or_discarded(text.substr(3, second - 3));
  if (!header.is_discarded() && header.is_object()) parts.header = std::move(header);
  parts.body = strip_unicode(std::string_view(text).substr(second + 3));
  return parts;
}

std::string note_file_text(const Json& header, const std::string& content) {
  base::DumpOptions opts;
  opts.indent = 2;
  opts.ensure_ascii = false;
  // This is the layout split_note reads back: the JSON starts right after the first "---", and the
  // second marker follows the dumped header.
  return "---\n" + base::dumps(header, opts) + "\n---\n\n" + strip_unicode(content) + "\n";
}

std::string note_snippet(const std::string& body, const std::string& lowered_query) {
  std::string lowered = base::to_lower(body);
  size_t at = lowered.find(lowered_query);
  // With no match, the snippet is the body's first 240 characters.
  if (at == std::string::npos) return base::head_chars(body, kSnippetChars);
  // Lower-casing keeps one code point per code point, so character positions carry over.
  size_t chars_before = base::char_count(std::string_view(lowered).substr(0, at));
  // For example, a match at character 100 starts the snippet at 40, while a match at character 30
  // starts it at 0.
  size_t start = chars_before > kSnippetLead ? chars_before - kSnippetLead : 0;
  return base::substr_chars(body, start, kSnippetChars);
}

Json save_memory(std::string name, std::string content, std::string type,
                 std::string description) {
  // Content that is empty after strip_unicode is refused. The name is only checked for emptiness,
  // because note_name turns anything else into a valid stem.
  if (name.empty() || strip_unicode(content).empty()) {
    return failure("name y content son obligatorios");
  }
  std::string key = note_name(name);
  Json header = Json::object();
  header["name"] = key;
  header["type"] = type.empty() ? "note" : type;
  header["description"] = strip_unicode(description);
  header["saved_at"] = base::utc_now_iso();
  fs::path file = MEMORY_DIR() / files_detail::from_utf8(key + ".md");
  // Saving under a name that already exists replaces that note's file whole.
  base::write_file_atomic(file, note_file_text(header, content));
  Json r = Json::object();
  r["success"] = true;
  r["path"] = files_detail::utf8(file);
  r["name"] = key;
  return r;
}

Json list_local_memories() {
  std::vector<fs::path> files = note_files();
  // Sorted by file name, ignoring case on Windows, so the result does not depend on the folder's
  // listing order.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    std::string x = files_detail::utf8(a.filename()), y = files_detail::utf8(b.filename());
    if (base::is_win()) return base::to_lower(x) < base::to_lower(y);
    return x < y;
  });
  Json memories = Json::array();
  for (const auto& f : files) {
    std::string text;
    uint64_t size = 0;
    std::string modified;
    try {
      text = read_note(f);
      size = fs::file_size(f);
      modified = files_detail::local_iso_time(fs::last_write_time(f));
    } catch (const std::exception&) {
      continue;  // unreadable notes are left out
    }
    NoteParts parts = split_note(text);
    std::string preview = base::head_chars(parts.body, kPreviewChars);
    // Line breaks become spaces. CRLF is replaced first, so it yields one space instead of two.
    preview = base::replace_all(base::replace_all(preview, "\r\n", " "), "\r", " ");
    preview = base::replace_all(preview, "\n", " ");
    Json e = Json::object();
    // The name comes from the file stem, not from the header.
    e["name"] = stem_of(f);
    e["type"] = member_or(parts.header, "type", "note");
    e["description"] = member_or(parts.header, "description", "");
    e["size"] = size;
    e["modified"] = modified;
    e["preview"] = preview;
    memories.push_back(std::move(e));
  }
  Json r = Json::object();
  r["success"] = true;
  r["count"] = memories.size();
  r["memories"] = std::move(memories);
  return r;
}

Json recall_memory(std::optional<std::string> name, std::optional<std::string> query) {
  // A non-empty name takes precedence over query. With neither, the full list is returned.
  if (name && !name->empty()) {
    fs::path file = MEMORY_DIR() / files_detail::from_utf8(note_name(*name) + ".md");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return failure("Memoria '" + *name + "' no existe");
    NoteParts parts = split_note(read_note(file));
    Json r = Json::object();
    r["success"] = true;
    auto it = parts.header.find("name");
    // Uses the name stored in the header, or else the name the caller passed.
    r["name"] = it != parts.header.end() ? *it : Json(*name);
    it = parts.header.find("type");
    r["type"] = it != parts.header.end() ? *it : Json(nullptr);
    r["content"] = parts.body;
    return r;
  }
  if (query && !query->empty()) {
    std::string q = base::to_lower(*query);
    Json matches = Json::array();
    for (const auto& f : note_files()) {
      std::string text = read_note(f);  // an unreadable note fails the whole call
      // The match runs over the whole lowered text, header included. A query found only in the
      // header still matches, and its snippet then falls back to the opening of the body.
      if (base::to_lower(text).find(q) == std::string::npos) continue;
      NoteParts parts = split_note(text);
      Json m = Json::object();
      m["name"] = member_or(parts.header, "name", stem_of(f));
      m["type"] = member_or(parts.header, "type", "note");
      m["snippet"] = note_snippet(parts.body, q);
      matches.push_back(std::move(m));
    }
    Json r = Json::object();
    r["success"] = true;
    r["count"] = matches.size();
    r["matches"] = std::move(matches);
    return r;
  }
  return list_local_memories();
}

Json delete_memory(std::string name) {
  fs::path file = MEMORY_DIR() / files_detail::from_utf8(note_name(name) + ".md");
  std::error_code ec;
  // symlink_status lets a dangling link under the note's name count as existing, so it gets
  // removed. fs::remove without an error_code throws on failure.
  if (!fs::exists(fs::symlink_status(file, ec))) return failure("no existe");
  fs::remove(file);
  Json r = Json::object();
  r["success"] = true;
  return r;
}

std::vector<ToolRow> memory_tool_rows(base::Os) {
  // Called only to create the folder before the tools are registered.
  MEMORY_DIR();
  return {
      tool_row("save_memory", false, "Guardar una nota persistente sobre el equipo o accion",
               save_memory,
               {required("name"), required("content"), optional("type", "note"),
                optional("description", "")}),
      tool_row("recall_memory", false, "Leer o buscar en la memoria local", recall_memory,
               {optional("name"), optional("query")}),
      tool_row("list_memories", false, "Listar todas las memorias locales", list_local_memories,
               {}),
      tool_row("delete_memory", true, "Borrar una memoria local", delete_memory,
               {required("name")}),
  };
}

ToolGroup memory_group() { return ToolGroup{"memory", memory_tool_rows}; }

}  // namespace tavro_agent::tools
