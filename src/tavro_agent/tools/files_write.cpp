// The writing tools: write_file, edit_file, append_to_file, make_directory.
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace fs = std::filesystem;
using namespace files_detail;

namespace {

bool make_parents(const fs::path& p, std::string& error) {
  std::error_code ec;
  fs::path parent = p.parent_path();
  if (parent.empty()) return true;
  fs::create_directories(parent, ec);
  if (ec) error = os_error_text(ec, parent);
  return !ec;
}

// Writes the bytes; false with the tool's failure text (a refusal or the system's error).
bool write_or_fail(const fs::path& p, std::string_view bytes, bool append, std::string& error) {
  std::error_code ec;
  std::string refused;
  if (write_bytes(p, bytes, append, ec, refused)) return true;
  error = refused.empty() ? os_error_text(ec, p) : refused;
  return false;
}

// The file's text as UTF-8 (ill-formed sequences read as U+FFFD), with where each ill-formed
// piece sat in the original bytes, so that an edit can give those bytes back untouched.
struct DecodedText {
  std::string text;
  struct Bad {
    size_t at;       ///< offset of its U+FFFD in `text`
    size_t raw_at;   ///< offset in the original bytes
    size_t raw_len;
  };
  std::vector<Bad> bad;

  size_t raw_offset(size_t at) const {
    // Ill-formed pieces before `at` shift it by their length difference.
    auto it = std::upper_bound(bad.begin(), bad.end(), at,
                               [](size_t v, const Bad& b) { return v < b.at + 1; });
    if (it == bad.begin()) return at;
    const Bad& b = *(it - 1);
    return b.raw_at + b.raw_len + (at - (b.at + 3));
  }
};

DecodedText decode_keeping_offsets(std::string_view raw) {
  DecodedText d;
  if (base::is_valid_utf8(raw)) {
    d.text.assign(raw);
    return d;
  }
  d.text.reserve(raw.size() + 16);
  size_t i = 0;
  while (i < raw.size()) {
    // Decoding one step at a time shows each maximal ill-formed subpart on its own.
    size_t len = base::utf8_sequence_length(static_cast<unsigned char>(raw[i]));
    std::string_view unit = raw.substr(i, std::min(len, raw.size() - i));
    if (len > 1 && unit.size() == len && base::is_valid_utf8(unit)) {
      d.text.append(unit);
      i += len;
      continue;
    }
    if (len == 1 && static_cast<unsigned char>(raw[i]) < 0x80) {
      d.text.push_back(raw[i++]);
      continue;
    }
    // The ill-formed subpart: as many bytes as lossy decoding folds into one U+FFFD.
    size_t bad_len = 1;
    for (size_t k = 2; k <= unit.size(); ++k) {
      if (base::decode_utf8_lossy(unit.substr(0, k)) != "\xEF\xBF\xBD") break;
      bad_len = k;
    }
    d.bad.push_back({d.text.size(), i, bad_len});
    d.text += "\xEF\xBF\xBD";
    i += bad_len;
  }
  return d;
}

// Offsets of the non-overlapping occurrences of `needle` in `text`; an empty needle occurs at
// every character boundary, as str.count("") counts.
std::vector<size_t> occurrences(const std::string& text, const std::string& needle) {
  std::vector<size_t> at;
  if (needle.empty()) {
    for (size_t i = 0; i < text.size();) {
      at.push_back(i);
      base::decode_code_point(text, i);
    }
    at.push_back(text.size());
    return at;
  }
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    at.push_back(pos);
  }
  return at;
}

}  // namespace

Json write_file(std::string path, std::string content, bool overwrite) {
  fs::path p = resolve_path(path);
  if (content.size() > kMaxWriteBytes) {
    return failure("Contenido demasiado grande (" + std::to_string(content.size()) +
                   " bytes, max " + std::to_string(kMaxWriteBytes) + ").");
  }
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (fs::is_directory(st)) return failure("Es un directorio, no un fichero: " + shown(p));
  bool existed = fs::exists(st);
  if (existed && !overwrite) return failure("Ya existe y overwrite=False: " + shown(p));
  std::string error;
  if (!make_parents(p, error)) return failure(error);
  if (!write_or_fail(p, content, false, error)) return failure(error);
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  r["bytes_written"] = content.size();
  r["action"] = existed ? "overwritten" : "created";
  return r;
}

Json edit_file(std::string path, std::string old_string, std::string new_string,
               bool replace_all) {
  fs::path p = resolve_path(path);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(p, ec))) return failure("No existe el fichero: " + shown(p));
  if (old_string == new_string) return failure("old_string y new_string son identicos.");
  std::string raw;
  if (!read_head(p, SIZE_MAX, raw, ec)) return failure(os_error_text(ec, p));
  if (has_nul(raw, kReadSniffBytes)) {
    return failure("El fichero parece binario; no se puede editar como texto.");
  }
  DecodedText decoded = decode_keeping_offsets(raw);
  std::string needle = base::decode_utf8_lossy(old_string);
  std::vector<size_t> at = occurrences(decoded.text, needle);
  if (at.empty()) return failure("old_string no se encontro en el fichero.");
  if (at.size() > 1 && !replace_all) {
    return failure("old_string aparece " + std::to_string(at.size()) +
                   " veces; haz el contexto unico o usa replace_all=True.");
  }
  // Rebuild from the original bytes: only the matched fragments change.
  std::string out;
  out.reserve(raw.size() + at.size() * new_string.size());
  size_t raw_pos = 0;
  for (size_t a : at) {
    size_t from = decoded.raw_offset(a), to = decoded.raw_offset(a + needle.size());
    out.append(raw, raw_pos, from - raw_pos);
    out += new_string;
    raw_pos = to;
  }
  out.append(raw, raw_pos, std::string::npos);
  std::string error;
  if (!write_or_fail(p, out, false, error)) return failure(error);
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  r["replacements"] = replace_all ? at.size() : 1;
  return r;
}

Json append_to_file(std::string path, std::string content) {
  fs::path p = resolve_path(path);
  std::error_code ec;
  if (fs::is_directory(fs::status(p, ec))) {
    return failure("Es un directorio, no un fichero: " + shown(p));
  }
  std::string error;
  if (!make_parents(p, error)) return failure(error);
  // Text mode: Windows writes each LF as CR LF.
  std::string bytes = base::is_win() ? base::replace_all(content, "\n", "\r\n") : content;
  if (!write_or_fail(p, bytes, true, error)) return failure(error);
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  r["bytes_appended"] = content.size();
  return r;
}

Json make_directory(std::string path) {
  fs::path p = resolve_path(path);
  std::error_code ec;
  fs::create_directories(p, ec);
  if (!ec && !fs::is_directory(p, ec)) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return failure(os_error_text(ec, p));
  Json r = Json::object();
  r["success"] = true;
  r["path"] = shown(p);
  return r;
}

}  // namespace tavro_agent::tools
