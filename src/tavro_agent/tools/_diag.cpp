#include "tavro_agent/tools/_diag.h"

#include <algorithm>

#include "tavro_agent/base/text.h"

namespace tavro_agent::tools::diag {

namespace fs = std::filesystem;

int clamp_days(long long days) { return static_cast<int>(std::clamp<long long>(days, 1, 30)); }

Json event_record(Json time_created, Json id, std::string level, Json provider, Json message) {
  Json e = Json::object();
  e["TimeCreated"] = std::move(time_created);
  e["Id"] = std::move(id);
  e["LevelDisplayName"] = std::move(level);
  e["ProviderName"] = std::move(provider);
  e["Message"] = std::move(message);
  return e;
}

Json log_failure(const CommandResult& r, const std::string& log_name, int days) {
  Json j = Json::object();
  j["error"] = r.err.empty() ? r.out : r.err;
  j["log_name"] = log_name;
  j["days"] = days;
  return j;
}

Json json_list(const std::string& text) {
  if (base::trim(text).empty()) return Json::array();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_array()) return parsed;
  if (parsed.is_object()) return Json::array({std::move(parsed)});
  return Json::array();
}

void for_each_json_line(const std::string& text, const std::function<bool(const Json&)>& visit) {
  for (const auto& line : base::split_lines(text)) {
    if (base::trim(line).empty()) continue;
    Json record = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) continue;
    if (!visit(record)) return;
  }
}

std::string text_member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string out_or_err(const CommandResult& r) { return r.out.empty() ? r.err : r.out; }

Json step(const CommandResult& r, size_t limit) {
  Json j = Json::object();
  j["exit_code"] = r.code;
  j["output"] = base::head_chars(out_or_err(r), limit);
  return j;
}

std::string normalize_target(const std::optional<std::string>& target) {
  std::string t = target ? base::trim(*target) : "";
  return t.empty() ? kDefaultTarget : t;
}

bool is_option_like(const std::string& target) { return !target.empty() && target[0] == '-'; }

bool is_plain_app_id(const std::string& app_id) {
  return !app_id.empty() && app_id.find_first_of(" \t;|&<>\"") == std::string::npos;
}

void add_command_output(Json& result, const CommandResult& r, size_t out_tail, size_t err_tail) {
  result["exit_code"] = r.code;
  result["stdout"] = base::tail_chars(r.out, out_tail);
  result["stderr"] = base::tail_chars(r.err, err_tail);
}

namespace {
bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> split_fields(const std::string& line, size_t max_fields) {
  std::vector<std::string> fields;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && ws(line[i])) ++i;
    if (i >= n) break;
    if (max_fields && fields.size() + 1 == max_fields) {
      size_t end = n;
      while (end > i && ws(line[end - 1])) --end;
      fields.push_back(line.substr(i, end - i));
      break;
    }
    size_t start = i;
    while (i < n && !ws(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string first_word(const std::string& line) {
  auto f = split_fields(line, 2);
  return f.empty() ? "" : f.front();
}

Json first_n(const Json& list, size_t n) {
  Json out = Json::array();
  for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

void add_folder_entries(Json& items, const fs::path& folder,
                        const std::function<bool(const std::string& name)>& keep) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  const std::string source = path_text(folder);
  for (const auto& p : found) {
    std::string name = path_text(p.filename());
    if (!keep(name)) continue;
    Json e = Json::object();
    e["source"] = source;
    e["name"] = name;
    e["command"] = path_text(p);
    items.push_back(std::move(e));
  }
}

}  // namespace tavro_agent::tools::diag
