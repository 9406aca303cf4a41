/*
 * Answers WQL queries from a script keyed by lower-cased namespace and class. query logs the
 * namespace and WQL exactly as given. It then takes the class from the FROM clause and returns the
 * scripted rows, or throws WmiError when the pair is unscripted or scripted to fail.
 */
#include "tavro_agent/platform/standin/scripted_wmi.h"

#include <algorithm>
#include <cctype>

namespace tavro_agent::platform {
namespace {

std::string fold(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The class a WQL "SELECT ... FROM Class [WHERE ...]" reads.
std::string from_class(const std::string& wql) {
  // The lower-cased text is searched for " from " and the word after it is taken; for example
  // "SELECT Name FROM Win32_Process WHERE x" gives "win32_process". Without " from " the class is
  // empty.
  std::string low = fold(wql);
  auto pos = low.find(" from ");
  if (pos == std::string::npos) return {};
  pos += 6;
  while (pos < low.size() && low[pos] == ' ') ++pos;
  auto end = pos;
  while (end < low.size() &&
         (std::isalnum(static_cast<unsigned char>(low[end])) || low[end] == '_'))
    ++end;
  return low.substr(pos, end - pos);
}

}  // namespace

void ScriptedWmi::answer(const std::string& wmi_namespace, const std::string& wmi_class,
                         std::vector<base::Json> rows) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier entry for the pair, so answer after fail clears the failure.
  script_[{fold(wmi_namespace), fold(wmi_class)}] = Entry{std::move(rows), std::nullopt};
}

void ScriptedWmi::fail(const std::string& wmi_namespace, const std::string& wmi_class,
                       std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[{fold(wmi_namespace), fold(wmi_class)}] = Entry{{}, std::move(error)};
}

std::vector<std::pair<std::string, std::string>> ScriptedWmi::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

std::vector<base::Json> ScriptedWmi::query(const std::string& wmi_namespace,
                                           const std::string& wql) {
  std::lock_guard<std::mutex> lock(mu_);
  // Logged before the lookup, so failing queries are recorded too.
  queries_.emplace_back(wmi_namespace, wql);
  auto it = script_.find({fold(wmi_namespace), from_class(wql)});
  if (it == script_.end()) throw WmiError("Invalid class");
  if (it->second.error) throw WmiError(*it->second.error);
  return it->second.rows;
}

}  // namespace tavro_agent::platform
